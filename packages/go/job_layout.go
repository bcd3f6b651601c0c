// JOBOBJECT_EXTENDED_LIMIT_INFORMATION, in a file of no system so that its layout is tested for
// every architecture.

package nativehelpers

import "unsafe"

// jobLimits is JOBOBJECT_EXTENDED_LIMIT_INFORMATION: the basic limits, then IO_COUNTERS and the
// memory limits. Windows aligns the basic limits' LARGE_INTEGERs to 8 bytes on every
// architecture, so the basic part ends on a multiple of 8; Go aligns int64 to 4 bytes on 32-bit
// ones (386, arm), where basicEnd fills the 4 bytes that Windows leaves there.
type jobLimits struct {
	perProcessUserTimeLimit int64
	perJobUserTimeLimit     int64
	limitFlags              uint32
	minimumWorkingSetSize   uintptr
	maximumWorkingSetSize   uintptr
	activeProcessLimit      uint32
	affinity                uintptr
	priorityClass           uint32
	schedulingClass         uint32
	basicEnd                [(8 - unsafe.Sizeof(uintptr(0))) / 4]uint32
	io                      [6]uint64
	processMemoryLimit      uintptr
	jobMemoryLimit          uintptr
	peakProcessMemoryUsed   uintptr
	peakJobMemoryUsed       uintptr
}
