// The Windows side: each helper starts suspended, joins this process's kill-on-close job and only
// then runs.

//go:build windows

package nativehelpers

import (
	"fmt"
	"os"
	"runtime"
	"sync"
	"syscall"
	"time"
	"unsafe"
)

// The system calls that package syscall does not wrap, from KERNEL32.dll (always loaded).
var (
	kernel32                          = syscall.NewLazyDLL("kernel32.dll")
	procInitializeProcThreadAttribute = kernel32.NewProc("InitializeProcThreadAttributeList")
	procUpdateProcThreadAttribute     = kernel32.NewProc("UpdateProcThreadAttribute")
	procDeleteProcThreadAttributeList = kernel32.NewProc("DeleteProcThreadAttributeList")
	procCreateJobObjectW              = kernel32.NewProc("CreateJobObjectW")
	procSetInformationJobObject       = kernel32.NewProc("SetInformationJobObject")
	procAssignProcessToJobObject      = kernel32.NewProc("AssignProcessToJobObject")
	procResumeThread                  = kernel32.NewProc("ResumeThread")
	procPeekNamedPipe                 = kernel32.NewProc("PeekNamedPipe")
	procCancelIoEx                    = kernel32.NewProc("CancelIoEx")
)

const (
	createSuspended            = 0x00000004
	detachedProcess            = 0x00000008
	extendedStartupInfoPresent = 0x00080000
	createUnicodeEnvironment   = 0x00000400
	procThreadAttributeHandles = 0x00020002
	jobKillOnClose             = 0x2000
	jobExtendedLimitInfo       = 9
)

type startupInfoEx struct {
	syscall.StartupInfo
	attributes *byte
}

var (
	jobOnce   sync.Once
	jobHandle syscall.Handle
	jobErr    error
)

// job is this process's one kill-on-close job. Its handle is never inherited and never closed, so
// it closes when this process ends, however it ends, and takes every helper with it.
func job() (syscall.Handle, error) {
	jobOnce.Do(func() {
		h, _, err := procCreateJobObjectW.Call(0, 0)
		if h == 0 {
			jobErr = err
			return
		}
		var limits jobLimits
		limits.limitFlags = jobKillOnClose
		if ok, _, err := procSetInformationJobObject.Call(h, jobExtendedLimitInfo, uintptr(unsafe.Pointer(&limits)), unsafe.Sizeof(limits)); ok == 0 {
			syscall.CloseHandle(syscall.Handle(h))
			jobErr = err
			return
		}
		jobHandle = syscall.Handle(h)
	})
	return jobHandle, jobErr
}

// child is a started helper: its process handle and our ends of its two pipes.
type child struct {
	mu      sync.Mutex
	process syscall.Handle // closed by close, under mu
	pid     int
	stdout  syscall.Handle
	stderr  syscall.Handle
}

// pipe gives our read end, not inheritable, and the child's write end, inheritable, which only the
// handle list of one start hands on.
func pipe() (read, write syscall.Handle, err error) {
	if err = syscall.CreatePipe(&read, &write, nil, 0); err != nil {
		return 0, 0, err
	}
	if err = syscall.SetHandleInformation(write, syscall.HANDLE_FLAG_INHERIT, syscall.HANDLE_FLAG_INHERIT); err != nil {
		syscall.CloseHandle(read)
		syscall.CloseHandle(write)
		return 0, 0, err
	}
	return read, write, nil
}

// create is CreateProcessW with the two pipe ends as the only handles the child inherits and no
// input, suspended, without a console (DETACHED_PROCESS: under Wine, CREATE_NO_WINDOW gives a
// console program a console host of its own, which costs a start and holds the pipes open after
// the program has ended; a GUI program such as the watcher has no console either way).
func create(path string, args []string, out, errOut syscall.Handle) (*syscall.ProcessInformation, error) {
	app, err := syscall.UTF16PtrFromString(path)
	if err != nil {
		return nil, err
	}
	line := syscall.EscapeArg(path)
	for _, a := range args {
		line += " " + syscall.EscapeArg(a)
	}
	command, err := syscall.UTF16FromString(line)
	if err != nil {
		return nil, err
	}
	var size uintptr
	procInitializeProcThreadAttribute.Call(0, 1, 0, uintptr(unsafe.Pointer(&size)))
	attributes := make([]byte, size)
	if ok, _, err := procInitializeProcThreadAttribute.Call(uintptr(unsafe.Pointer(&attributes[0])), 1, 0, uintptr(unsafe.Pointer(&size))); ok == 0 {
		return nil, err
	}
	defer procDeleteProcThreadAttributeList.Call(uintptr(unsafe.Pointer(&attributes[0])))
	handles := []syscall.Handle{out, errOut}
	if ok, _, err := procUpdateProcThreadAttribute.Call(uintptr(unsafe.Pointer(&attributes[0])), 0, procThreadAttributeHandles,
		uintptr(unsafe.Pointer(&handles[0])), uintptr(len(handles))*unsafe.Sizeof(handles[0]), 0, 0); ok == 0 {
		return nil, err
	}
	var si startupInfoEx
	si.Cb = uint32(unsafe.Sizeof(si))
	si.Flags = syscall.STARTF_USESTDHANDLES
	si.StdOutput, si.StdErr = out, errOut
	si.attributes = &attributes[0]
	var pi syscall.ProcessInformation
	flags := uint32(createSuspended | detachedProcess | extendedStartupInfoPresent | createUnicodeEnvironment)
	err = syscall.CreateProcess(app, &command[0], nil, nil, true, flags, nil, nil, &si.StartupInfo, &pi)
	runtime.KeepAlive(handles)
	runtime.KeepAlive(attributes)
	if err != nil {
		return nil, err
	}
	return &pi, nil
}

// spawn starts the program suspended with its output and error on pipes of ours, puts it in the
// job, and only then resumes its one thread, through the thread handle that CreateProcessW gives.
func spawn(program, path string, args []string) (*child, error) {
	j, err := job()
	if err != nil {
		return nil, newError(program, ErrStart, -1, err, "cannot make the kill-on-close job for %s", program)
	}
	var ends []syscall.Handle
	closeAll := func() {
		for _, h := range ends {
			syscall.CloseHandle(h)
		}
	}
	readOut, writeOut, err := pipe()
	if err == nil {
		ends = append(ends, readOut, writeOut)
		var readErr, writeErr syscall.Handle
		if readErr, writeErr, err = pipe(); err == nil {
			ends = append(ends, readErr, writeErr)
		}
	}
	var pi *syscall.ProcessInformation
	if err == nil {
		pi, err = create(path, args, ends[1], ends[3])
	}
	if err != nil {
		closeAll()
		return nil, newError(program, ErrStart, -1, err, "cannot start %s (%s)", program, path)
	}
	// The child has its own copies of the write ends: ours go, or its pipes never end.
	syscall.CloseHandle(ends[1])
	syscall.CloseHandle(ends[3])
	c := &child{process: pi.Process, pid: int(pi.ProcessId), stdout: ends[0], stderr: ends[2]}
	if ok, _, e := procAssignProcessToJobObject.Call(uintptr(j), uintptr(pi.Process)); ok == 0 {
		err = e
	} else if n, _, e := procResumeThread.Call(uintptr(pi.Thread)); n != 1 {
		// 1: it was suspended once, as started, and runs now.
		err = e
		if n != 0xFFFFFFFF {
			err = fmt.Errorf("its thread had a suspend count of %d, not 1", n)
		}
	}
	syscall.CloseHandle(pi.Thread)
	if err != nil {
		syscall.TerminateProcess(pi.Process, 1)
		syscall.WaitForSingleObject(pi.Process, syscall.INFINITE)
		c.close()
		return nil, newError(program, ErrStart, -1, err, "cannot start %s (%s) in a kill-on-close job", program, path)
	}
	return c, nil
}

// wait waits for the process to end, and gives its exit status (-1 when Windows gives none).
func (c *child) wait() int {
	c.mu.Lock()
	h := c.process
	c.mu.Unlock()
	// The handle stays open meanwhile: only close, after the end has been seen, closes it.
	var code uint32
	if ev, _ := syscall.WaitForSingleObject(h, syscall.INFINITE); ev != syscall.WAIT_OBJECT_0 || syscall.GetExitCodeProcess(h, &code) != nil {
		return -1
	}
	return int(code)
}

// terminate ends the process; nothing happens once it has ended and been closed.
func (c *child) terminate() {
	// Under the lock, so that the handle cannot be closed, and its value reused, meanwhile.
	c.mu.Lock()
	defer c.mu.Unlock()
	if c.process != 0 {
		syscall.TerminateProcess(c.process, 1)
	}
}

func (c *child) close() {
	c.mu.Lock()
	defer c.mu.Unlock()
	for _, h := range []*syscall.Handle{&c.process, &c.stdout, &c.stderr} {
		if *h != 0 {
			syscall.CloseHandle(*h)
			*h = 0
		}
	}
}

// drain is whatever the pipe holds now, up to limit bytes; it never waits for more. For a process
// that has ended, that is all it wrote.
func drain(pipe syscall.Handle, limit int) []byte {
	var got []byte
	buf := make([]byte, 4096)
	for len(got) < limit {
		var available uint32
		if ok, _, _ := procPeekNamedPipe.Call(uintptr(pipe), 0, 0, 0, uintptr(unsafe.Pointer(&available)), 0); ok == 0 || available == 0 {
			break
		}
		want := min(int(available), len(buf), limit-len(got))
		var n uint32
		if syscall.ReadFile(pipe, buf[:want], &n, nil) != nil || n == 0 {
			break
		}
		got = append(got, buf[:n]...)
	}
	return got
}

// lineReader reads the watcher's output on a goroutine of its own, which owns our end of the pipe
// from then on and closes it when the pipe ends.
type lineReader struct {
	mu      sync.Mutex
	pipe    syscall.Handle // 0 once closed
	stopped bool           // finish gave up waiting: read no more
	done    chan struct{}
}

// readLines calls line for each line of the child's output, on a goroutine of its own, until the
// pipe ends.
func (c *child) readLines(line func(string)) *lineReader {
	c.mu.Lock()
	r := &lineReader{pipe: c.stdout, done: make(chan struct{})}
	c.stdout = 0
	c.mu.Unlock()
	go func() {
		defer close(r.done)
		buf := make([]byte, 4096)
		var lines lineSplitter
		for {
			var n uint32
			err := syscall.ReadFile(r.pipe, buf, &n, nil)
			lines.write(buf[:n], line)
			r.mu.Lock()
			stopped := r.stopped
			r.mu.Unlock()
			if err != nil || n == 0 || stopped {
				break
			}
		}
		lines.end(line)
		r.mu.Lock()
		syscall.CloseHandle(r.pipe)
		r.pipe = 0
		r.mu.Unlock()
	}()
	return r
}

// finish waits for the reader once the process has ended: it reads what is left and meets the
// pipe's end, unless another process holds a write end (a program the helper started, or a handle
// someone duplicated into another process). After two seconds its read is cancelled; if Windows
// cannot cancel it, the reader goes on to the pipe's end, and what it reads then goes nowhere.
func (r *lineReader) finish() {
	select {
	case <-r.done:
		return
	case <-time.After(2 * time.Second):
	}
	// The reader may be between two reads when a cancel comes: it stops after the next, and the
	// cancel is repeated for a second.
	for i := 0; i < 10; i++ {
		r.mu.Lock()
		r.stopped = true
		if r.pipe != 0 {
			procCancelIoEx.Call(uintptr(r.pipe), 0)
		}
		r.mu.Unlock()
		select {
		case <-r.done:
			return
		case <-time.After(100 * time.Millisecond):
		}
	}
}

// openShared opens the file for reading, shared for reading only: while it is open, nobody can
// write, rename or delete it.
func openShared(path string) (*os.File, error) {
	name, err := syscall.UTF16PtrFromString(path)
	if err != nil {
		return nil, err
	}
	h, err := syscall.CreateFile(name, syscall.GENERIC_READ, syscall.FILE_SHARE_READ, nil, syscall.OPEN_EXISTING, syscall.FILE_ATTRIBUTE_NORMAL, 0)
	if err != nil {
		return nil, err
	}
	return os.NewFile(uintptr(h), path), nil
}

// drainOutputs is all that an ended process wrote to its output and its error.
func (c *child) drainOutputs(limit int) ([]byte, []byte) {
	return drain(c.stdout, limit), drain(c.stderr, limit)
}
