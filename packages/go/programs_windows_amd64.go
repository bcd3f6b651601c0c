// The embedded x64 programs.

//go:build windows && amd64

package nativehelpers

import _ "embed"

// The x64 programs, copied into the module by its packer (they are not in the source tree).
var (
	//go:embed programs/windows_amd64/tarvel_foreground.exe
	embeddedProbe []byte
	//go:embed programs/windows_amd64/zol_ptt_hook.exe
	embeddedWatcher []byte
)
