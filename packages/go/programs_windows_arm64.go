// The embedded ARM64 programs.

//go:build windows && arm64

package nativehelpers

import _ "embed"

// The ARM64 programs, copied into the module by its packer (they are not in the source tree).
var (
	//go:embed programs/windows_arm64/tarvel_foreground.exe
	embeddedProbe []byte
	//go:embed programs/windows_arm64/zol_ptt_hook.exe
	embeddedWatcher []byte
)
