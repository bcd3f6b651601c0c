package nativehelpers

// Version is the release of the module and of the programs it carries.
const Version = "1.0.0"
