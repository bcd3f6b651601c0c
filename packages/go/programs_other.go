// No embedded programs for any other system or architecture.

//go:build !windows || !(amd64 || arm64)

package nativehelpers

// No programs for this system: every call says so.
var embeddedProbe, embeddedWatcher []byte
