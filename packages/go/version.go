// The module's version; tools/go_pack.sh writes VERSION's into the module it packs.

package nativehelpers

// Version is the release of the module and of the programs it carries.
const Version = "1.0.0"
