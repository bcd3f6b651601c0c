// The Windows suite, against the real programs, with keys from SendInput.

//go:build windows

package nativehelpers

import (
	"bytes"
	"context"
	"encoding/hex"
	"errors"
	"fmt"
	"os"
	"os/exec"
	"path/filepath"
	"runtime"
	"strconv"
	"strings"
	"sync"
	"syscall"
	"testing"
	"time"
	"unsafe"
)

// The suite runs against the real programs, the embedded copies written out to a cache folder of
// its own. The test binary also plays the parts the cases need (DNH_GO_ROLE): a probe that never
// answers, a watcher that refuses its key, a probe that counts its runs, a Go app that writes the
// programs out, and a Go parent with a watcher and a plain child.

var (
	user32                  = syscall.NewLazyDLL("user32.dll")
	procSendInput           = user32.NewProc("SendInput")
	procCreateWindowExW     = user32.NewProc("CreateWindowExW")
	procDestroyWindow       = user32.NewProc("DestroyWindow")
	procSetForegroundWindow = user32.NewProc("SetForegroundWindow")
	procGetForegroundWindow = user32.NewProc("GetForegroundWindow")
	procPeekMessageW        = user32.NewProc("PeekMessageW")
	procDispatchMessageW    = user32.NewProc("DispatchMessageW")
	procOpenProc            = kernel32.NewProc("OpenProcess")
)

func TestMain(m *testing.M) {
	if strings.EqualFold(filepath.Base(os.Args[0]), probeName+".exe") {
		// A copy of this binary beside an app, standing in for an installer's copy of the probe.
		fmt.Print("beside.exe")
		os.Exit(0)
	}
	switch os.Getenv("DNH_GO_ROLE") {
	case "hang":
		if f := os.Getenv("DNH_GO_PIDFILE"); f != "" {
			os.WriteFile(f, []byte(strconv.Itoa(os.Getpid())), 0o644)
		}
		time.Sleep(time.Hour)
		os.Exit(0)
	case "exit3":
		os.Exit(3)
	case "count":
		f, _ := os.OpenFile(os.Getenv("DNH_GO_COUNT"), os.O_APPEND|os.O_CREATE|os.O_WRONLY, 0o644)
		f.WriteString("run\n")
		f.Close()
		time.Sleep(150 * time.Millisecond)
		fmt.Print("count.exe")
		os.Exit(0)
	case "writeout":
		ctx, cancel := context.WithTimeout(context.Background(), 20*time.Second)
		defer cancel()
		name, err := Foreground(ctx)
		if err != nil {
			fmt.Println("err", err)
			os.Exit(1)
		}
		fmt.Println("ok", name)
		os.Exit(0)
	case "recheck":
		recheck()
	case "leaky":
		// A watcher that leaves a program of its own holding its output pipe.
		holder := exec.Command(os.Args[0])
		holder.Env = append(os.Environ(), "DNH_GO_ROLE=holder")
		holder.Stdout = os.Stdout
		if err := holder.Start(); err != nil {
			os.Exit(5)
		}
		os.WriteFile(os.Getenv("DNH_GO_PIDFILE"), []byte(strconv.Itoa(holder.Process.Pid)), 0o644)
		os.Exit(1)
	case "holder":
		// Holds the pipe silently until told, then writes one line and says how that went.
		for deadline := time.Now().Add(time.Minute); time.Now().Before(deadline); time.Sleep(20 * time.Millisecond) {
			if _, err := os.Stat(os.Getenv("DNH_GO_WRITE")); err == nil {
				got := "written"
				if _, err := os.Stdout.Write([]byte("held\n")); err != nil {
					got = err.Error()
				}
				os.WriteFile(os.Getenv("DNH_GO_WROTE"), []byte(got), 0o644)
				break
			}
		}
		os.Exit(0)
	case "parent":
		parent()
	}
	cache, err := os.MkdirTemp(os.Getenv("DNH_GO_SCRATCH"), "cache-")
	if err != nil {
		fmt.Println(err)
		os.Exit(1)
	}
	os.Setenv("LOCALAPPDATA", cache)
	os.Exit(m.Run())
}

// recheck starts the probe from the module's own copy after each thing that can befall the copy
// while an app runs, and tells what each start gave and whether the copy is the embedded one again.
func recheck() {
	ctx, cancel := context.WithTimeout(context.Background(), 60*time.Second)
	defer cancel()
	top := filepath.Join(os.Getenv("LOCALAPPDATA"), "desktop-native-helpers")
	path := filepath.Join(top, Version+"-windows-"+runtime.GOARCH, probeName+".exe")
	sum, _ := hex.DecodeString(EmbeddedSHA256()[probeName])
	self, _ := os.Executable()
	for _, step := range []struct {
		name string
		do   func() error
	}{
		{"a-file-where-the-cache-goes", func() error { return os.WriteFile(top, []byte("not a folder"), 0o644) }},
		{"the-file-gone", func() error { return os.Remove(top) }},
		{"the-copy-deleted", func() error { return os.Remove(path) }},
		{"the-copy-replaced", func() error {
			// This binary under the probe's name answers "beside.exe".
			data, err := os.ReadFile(self)
			if err == nil {
				err = os.WriteFile(path, data, 0o755)
			}
			return err
		}},
	} {
		if err := step.do(); err != nil {
			fmt.Println(step.name, "cannot:", err)
			continue
		}
		name, err := Foreground(ctx)
		got := "answered"
		switch {
		case name == "beside.exe":
			got = "ran-the-replacement"
		case errors.Is(err, ErrStart):
			got = "cannot-start"
		case err != nil:
			got = err.Error()
		}
		var want [32]byte
		copy(want[:], sum)
		fmt.Println(step.name, got, same(path, want))
	}
	os.Exit(0)
}

// parent watches a key and starts a plain exec.Command child, tells both ids, then leaves by
// os.Exit or waits to be terminated.
func parent() {
	os.Setenv("DNH_GO_ROLE", "hang")
	control := exec.Command(os.Args[0])
	if err := control.Start(); err != nil {
		fmt.Println("err", err)
		os.Exit(1)
	}
	w, err := Watch(context.Background(), 0x9A)
	if err != nil {
		fmt.Println("err", err)
		os.Exit(1)
	}
	fmt.Printf("pids %d %d\n", w.PID(), control.Process.Pid)
	if os.Getenv("DNH_GO_MODE") == "exit" {
		os.Exit(0)
	}
	time.Sleep(time.Hour)
	os.Exit(0)
}

type keyInput struct {
	kind        uint32
	_           uint32
	vk, scan    uint16
	flags, time uint32
	extra       uintptr
	_           [8]byte
}

func press(t *testing.T, vk uint16, down bool) {
	t.Helper()
	in := keyInput{kind: 1, vk: vk}
	if !down {
		in.flags = 2 // KEYEVENTF_KEYUP
	}
	if n, _, err := procSendInput.Call(1, uintptr(unsafe.Pointer(&in)), unsafe.Sizeof(in)); n != 1 {
		t.Fatalf("SendInput: %v", err)
	}
}

func next(t *testing.T, w *Watcher, within time.Duration) Event {
	t.Helper()
	select {
	case e, ok := <-w.Events():
		if !ok {
			t.Fatalf("the channel closed")
		}
		return e
	case <-time.After(within):
		t.Fatalf("no event within %v", within)
	}
	return nil
}

func expect(t *testing.T, w *Watcher, want Event) Event {
	t.Helper()
	got := next(t, w, 5*time.Second)
	if fmt.Sprintf("%T", got) != fmt.Sprintf("%T", want) {
		t.Fatalf("got %#v, want a %T", got, want)
	}
	if up, ok := want.(Up); ok && got.(Up) != up {
		t.Fatalf("got %#v, want %#v", got, want)
	}
	return got
}

func expectEnd(t *testing.T, w *Watcher, kind error) End {
	t.Helper()
	end := expect(t, w, End{}).(End)
	if (kind == nil) != (end.Err == nil) || (kind != nil && !errors.Is(end.Err, kind)) {
		t.Fatalf("End %#v, want an error of kind %v", end, kind)
	}
	if _, open := <-w.Events(); open {
		t.Fatalf("an event after the End")
	}
	return end
}

// gone reports whether the process pid ends within d (or has already).
func gone(pid int, d time.Duration) bool {
	const synchronize = 0x00100000
	h, _, _ := procOpenProc.Call(synchronize, 0, uintptr(pid))
	if h == 0 {
		return true
	}
	defer syscall.CloseHandle(syscall.Handle(h))
	ev, _ := syscall.WaitForSingleObject(syscall.Handle(h), uint32(d.Milliseconds()))
	return ev == syscall.WAIT_OBJECT_0
}

func kill(t *testing.T, pid int) {
	t.Helper()
	h, err := syscall.OpenProcess(syscall.PROCESS_TERMINATE, false, uint32(pid))
	if err != nil {
		t.Fatalf("OpenProcess %d: %v", pid, err)
	}
	defer syscall.CloseHandle(h)
	if err := syscall.TerminateProcess(h, 7); err != nil {
		t.Fatalf("TerminateProcess %d: %v", pid, err)
	}
}

func waitPID(t *testing.T, w *Watcher, not int) int {
	t.Helper()
	for deadline := time.Now().Add(5 * time.Second); time.Now().Before(deadline); time.Sleep(5 * time.Millisecond) {
		if pid := w.PID(); pid != 0 && pid != not {
			return pid
		}
	}
	t.Fatalf("no run of the watcher after %d", not)
	return 0
}

// inFront shows a window of this process and waits until it is the foreground window; it goes
// when the case ends. Gives the probe's answer for it.
func inFront(t *testing.T) string {
	t.Helper()
	shown, stop, ended := make(chan uintptr), make(chan struct{}), make(chan struct{})
	go func() {
		// A window belongs to its thread, which must pump its messages.
		runtime.LockOSThread()
		defer close(ended)
		class, _ := syscall.UTF16PtrFromString("STATIC")
		title, _ := syscall.UTF16PtrFromString("in front")
		const overlappedWindow, visible = 0x00CF0000, 0x10000000
		h, _, _ := procCreateWindowExW.Call(0, uintptr(unsafe.Pointer(class)), uintptr(unsafe.Pointer(title)), overlappedWindow|visible,
			10, 10, 300, 200, 0, 0, 0, 0)
		shown <- h
		if h == 0 {
			return
		}
		var msg [64]byte
		for {
			for {
				if got, _, _ := procPeekMessageW.Call(uintptr(unsafe.Pointer(&msg)), 0, 0, 0, 1); got == 0 {
					break
				}
				procDispatchMessageW.Call(uintptr(unsafe.Pointer(&msg)))
			}
			select {
			case <-stop:
				procDestroyWindow.Call(h)
				return
			case <-time.After(10 * time.Millisecond):
			}
		}
	}()
	h := <-shown
	if h == 0 {
		t.Fatal("CreateWindowExW made no window")
	}
	t.Cleanup(func() { close(stop); <-ended })
	for deadline := time.Now().Add(5 * time.Second); time.Now().Before(deadline); time.Sleep(20 * time.Millisecond) {
		procSetForegroundWindow.Call(h)
		if fg, _, _ := procGetForegroundWindow.Call(); fg == h {
			exe, _ := os.Executable()
			return strings.ToLower(filepath.Base(exe))
		}
	}
	t.Fatal("the window never came in front")
	return ""
}

// watcherGoroutines is the stacks of the goroutines that run the Watcher's methods.
func watcherGoroutines() []string {
	buf := make([]byte, 1<<20)
	var left []string
	for _, g := range strings.Split(string(buf[:runtime.Stack(buf, true)]), "\n\n") {
		if strings.Contains(g, "nativehelpers.(*Watcher)") {
			left = append(left, g)
		}
	}
	return left
}

func TestWatcherPressesAndStop(t *testing.T) {
	for _, held := range []bool{false, true} {
		t.Run(map[bool]string{false: "pressed-after-start", true: "held-at-start"}[held], func(t *testing.T) {
			vk := uint16(0x92)
			if held {
				vk = 0x93
				press(t, vk, true)
			}
			w, err := Watch(context.Background(), int(vk))
			if err != nil {
				t.Fatal(err)
			}
			if !held {
				time.Sleep(100 * time.Millisecond)
				press(t, vk, true)
			}
			expect(t, w, Down{})
			press(t, vk, false)
			expect(t, w, Up{FromKey: true})
			pid := w.PID()
			w.Stop()
			select {
			case <-w.Done():
			default:
				t.Fatalf("Stop returned before the watcher had ended")
			}
			if !gone(pid, 0) {
				t.Fatalf("Stop returned with the watcher %d still running", pid)
			}
			if end := expectEnd(t, w, nil); end.Status != 1 {
				t.Fatalf("End %#v after Stop, want status 1 (terminated)", end)
			}
		})
	}
}

// A reader that reads nothing for a while holds nothing up: the presses wait for it, in order, and
// Stop returns at once.
func TestReaderThatDoesNotRead(t *testing.T) {
	w, err := Watch(context.Background(), 0x9B)
	if err != nil {
		t.Fatal(err)
	}
	time.Sleep(100 * time.Millisecond)
	for i := 0; i < 3; i++ {
		press(t, 0x9B, true)
		time.Sleep(60 * time.Millisecond)
		press(t, 0x9B, false)
		time.Sleep(60 * time.Millisecond)
	}
	began := time.Now()
	w.Stop()
	if took := time.Since(began); took > time.Second {
		t.Fatalf("Stop took %v with nobody reading", took)
	}
	// Nothing waits for the reader, which may never read again: the events wait in the channel.
	left := watcherGoroutines()
	for deadline := time.Now().Add(3 * time.Second); len(left) > 0 && time.Now().Before(deadline); left = watcherGoroutines() {
		time.Sleep(20 * time.Millisecond)
	}
	if len(left) > 0 {
		t.Fatalf("after the end, with nobody reading, goroutines wait:\n%s", strings.Join(left, "\n\n"))
	}
	for i := 0; i < 3; i++ {
		expect(t, w, Down{})
		expect(t, w, Up{FromKey: true})
	}
	expectEnd(t, w, nil)
}

func TestFinalUpWhenKilledWhileDown(t *testing.T) {
	w, err := Watch(context.Background(), 0x94)
	if err != nil {
		t.Fatal(err)
	}
	defer press(t, 0x94, false)
	press(t, 0x94, true)
	expect(t, w, Down{})
	kill(t, w.PID())
	expect(t, w, Up{FromKey: false})
	if end := expectEnd(t, w, ErrEnded); end.Status != 7 {
		t.Fatalf("End %#v, want status 7", end)
	}
}

func TestRestart(t *testing.T) {
	t.Run("doubling-to-the-cap", func(t *testing.T) {
		w, err := Watch(context.Background(), 0x95, WithRestart(RestartPolicy{Initial: 40 * time.Millisecond, Max: 100 * time.Millisecond}))
		if err != nil {
			t.Fatal(err)
		}
		defer w.Stop()
		pid := waitPID(t, w, 0)
		for i, want := range []time.Duration{40, 80, 100, 100} {
			kill(t, pid)
			r := expect(t, w, Restart{}).(Restart)
			if r.Attempt != i+1 || r.Delay != want*time.Millisecond || !errors.Is(r.Err, ErrEnded) {
				t.Fatalf("restart %d: %#v, want attempt %d after %v", i+1, r, i+1, want*time.Millisecond)
			}
			pid = waitPID(t, w, pid)
		}
	})
	t.Run("a-healthy-run-starts-the-count-again", func(t *testing.T) {
		defer func(was time.Duration) { restartReset = was }(restartReset)
		restartReset = 400 * time.Millisecond
		w, err := Watch(context.Background(), 0x9D, WithRestart(RestartPolicy{Initial: 40 * time.Millisecond, Max: time.Second}))
		if err != nil {
			t.Fatal(err)
		}
		defer w.Stop()
		pid := waitPID(t, w, 0)
		// A quick end counts on; one after a healthy run starts again from the first.
		for i, c := range []struct {
			ran     time.Duration
			attempt int
		}{{0, 1}, {0, 2}, {restartReset + 200*time.Millisecond, 1}, {0, 2}} {
			time.Sleep(c.ran)
			kill(t, pid)
			if r := expect(t, w, Restart{}).(Restart); r.Attempt != c.attempt || r.Delay != w.opts.restart.Delay(c.attempt) {
				t.Fatalf("end %d, after %v: %#v, want attempt %d", i+1, c.ran, r, c.attempt)
			}
			pid = waitPID(t, w, pid)
		}
	})
	t.Run("stop-while-it-waits", func(t *testing.T) {
		w, err := Watch(context.Background(), 0x96, WithRestart(RestartPolicy{Initial: time.Minute, Max: time.Minute}))
		if err != nil {
			t.Fatal(err)
		}
		kill(t, waitPID(t, w, 0))
		expect(t, w, Restart{})
		began := time.Now()
		w.Stop()
		if took := time.Since(began); took > 2*time.Second {
			t.Fatalf("Stop took %v while the restart waited", took)
		}
		expectEnd(t, w, nil)
	})
	t.Run("never-after-a-refused-key", func(t *testing.T) {
		exe, _ := os.Executable()
		t.Setenv("DNH_GO_ROLE", "exit3")
		w, err := Watch(context.Background(), 0x97, WithProgram(exe), WithRestart(RestartPolicy{Initial: time.Millisecond, Max: time.Millisecond}))
		if err != nil {
			t.Fatal(err)
		}
		if end := expectEnd(t, w, ErrBadKey); end.Status != 3 {
			t.Fatalf("End %#v, want status 3", end)
		}
	})
	t.Run("context-ends-it", func(t *testing.T) {
		ctx, cancel := context.WithCancel(context.Background())
		w, err := Watch(ctx, 0x98)
		if err != nil {
			t.Fatal(err)
		}
		pid := waitPID(t, w, 0)
		cancel()
		expectEnd(t, w, nil)
		if !gone(pid, 0) {
			t.Fatalf("the watcher %d runs on after its End", pid)
		}
	})
}

// A program that the watcher leaves behind holding its output pipe holds up neither the End nor
// the closing of our end of the pipe and of the process handle.
func TestPipeThatOutlivesItsProcess(t *testing.T) {
	exe, _ := os.Executable()
	dir := scratch(t)
	pidFile, write, wrote := filepath.Join(dir, "pid"), filepath.Join(dir, "write"), filepath.Join(dir, "wrote")
	t.Setenv("DNH_GO_ROLE", "leaky")
	t.Setenv("DNH_GO_PIDFILE", pidFile)
	t.Setenv("DNH_GO_WRITE", write)
	t.Setenv("DNH_GO_WROTE", wrote)
	w, err := Watch(context.Background(), 0x9E, WithProgram(exe))
	if err != nil {
		t.Fatal(err)
	}
	pid := waitPID(t, w, 0)
	defer func() {
		if raw, err := os.ReadFile(pidFile); err == nil {
			if holder, _ := strconv.Atoi(string(raw)); holder != 0 && !gone(holder, 0) {
				kill(t, holder)
			}
		}
	}()
	var end End
	for ended, deadline := false, time.After(15*time.Second); !ended; {
		select {
		case e := <-w.Events():
			end, ended = e.(End)
		case <-deadline:
			t.Fatal("no End within 15 s")
		}
	}
	if end.Status != 1 || !errors.Is(end.Err, ErrEnded) {
		t.Fatalf("End %#v, want status 1, ErrEnded", end)
	}
	const synchronize = 0x00100000
	if h, _, _ := procOpenProc.Call(synchronize, 0, uintptr(pid)); h != 0 {
		syscall.CloseHandle(syscall.Handle(h))
		t.Errorf("the ended watcher %d is still there: its process handle is open", pid)
	}
	// By the End our end of the pipe is closed: the holder's first write fails.
	os.WriteFile(write, nil, 0o644)
	for deadline := time.Now().Add(10 * time.Second); time.Now().Before(deadline); time.Sleep(20 * time.Millisecond) {
		if got, err := os.ReadFile(wrote); err == nil && len(got) > 0 {
			if string(got) == "written" {
				t.Fatal("after the End, the program holding the pipe could still write to it: our end was open")
			}
			return
		}
	}
	t.Fatal("the program holding the pipe never wrote")
}

func TestRefusedBeforeStart(t *testing.T) {
	missing := filepath.Join(scratch(t), "missing.exe")
	cases := []struct {
		name string
		call func() error
		kind error
	}{
		{"key-0", func() error { _, err := Watch(context.Background(), 0); return err }, ErrBadKey},
		{"key-256", func() error { _, err := Watch(context.Background(), 256); return err }, ErrBadKey},
		{"key-minus-1", func() error { _, err := Watch(context.Background(), -1); return err }, ErrBadKey},
		{"missing-watcher", func() error { _, err := Watch(context.Background(), 0x99, WithProgram(missing)); return err }, ErrStart},
		{"missing-probe", func() error { _, err := Foreground(context.Background(), WithProgram(missing)); return err }, ErrStart},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			err := c.call()
			var e *Error
			if !errors.Is(err, c.kind) || !errors.As(err, &e) {
				t.Fatalf("got %v, want an *Error of kind %v", err, c.kind)
			}
			if c.kind == ErrStart && !errors.Is(err, syscall.ERROR_FILE_NOT_FOUND) && !errors.Is(err, syscall.ERROR_PATH_NOT_FOUND) {
				t.Fatalf("%v does not carry the system's error", err)
			}
		})
	}
}

func TestProbe(t *testing.T) {
	exe, _ := os.Executable()
	t.Run("answers", func(t *testing.T) {
		want := inFront(t)
		ctx, cancel := context.WithTimeout(context.Background(), 20*time.Second)
		defer cancel()
		if name, err := Foreground(ctx); err != nil || name != want {
			t.Fatalf("Foreground: %q, %v; want %q", name, err, want)
		}
	})
	t.Run("a-context-already-done-starts-nothing", func(t *testing.T) {
		t.Setenv("DNH_GO_ROLE", "hang")
		ctx, cancel := context.WithCancel(context.Background())
		cancel()
		_, err := Foreground(ctx, WithProgram(exe))
		probeMu.Lock()
		runs := len(probeSlots)
		probeMu.Unlock()
		if !errors.Is(err, context.Canceled) || !errors.Is(err, ErrNoAnswer) || runs != 0 {
			t.Fatalf("got %v with %d runs going, want ErrNoAnswer and context.Canceled, and no run", err, runs)
		}
	})
	t.Run("context-ends-the-call-and-the-run", func(t *testing.T) {
		pidFile := filepath.Join(scratch(t), "pid")
		t.Setenv("DNH_GO_ROLE", "hang")
		t.Setenv("DNH_GO_PIDFILE", pidFile)
		ctx, cancel := context.WithTimeout(context.Background(), 500*time.Millisecond)
		defer cancel()
		began := time.Now()
		_, err := Foreground(ctx, WithProgram(exe))
		if !errors.Is(err, context.DeadlineExceeded) || !errors.Is(err, ErrNoAnswer) {
			t.Fatalf("got %v, want ErrNoAnswer and context.DeadlineExceeded", err)
		}
		if took := time.Since(began); took > 3*time.Second {
			t.Fatalf("the call returned after %v", took)
		}
		raw, err := os.ReadFile(pidFile)
		pid, _ := strconv.Atoi(string(raw))
		if err != nil || pid == 0 {
			t.Fatalf("the stand-in never ran: %v", err)
		}
		if !gone(pid, 3*time.Second) {
			kill(t, pid)
			t.Fatalf("the run %d nobody waits for goes on", pid)
		}
	})
	t.Run("forty-at-once", func(t *testing.T) {
		want := inFront(t)
		ctx, cancel := context.WithTimeout(context.Background(), 60*time.Second)
		defer cancel()
		var wg sync.WaitGroup
		answers := make([]string, 40)
		errs := make([]error, 40)
		for i := range errs {
			wg.Add(1)
			go func() {
				defer wg.Done()
				answers[i], errs[i] = Foreground(ctx)
			}()
		}
		wg.Wait()
		if err := errors.Join(errs...); err != nil {
			t.Fatal(err)
		}
		for i, a := range answers {
			if a != want {
				t.Fatalf("call %d: %q, want %q", i, a, want)
			}
		}
	})
	t.Run("forty-share-runs", func(t *testing.T) {
		count := filepath.Join(scratch(t), "runs")
		t.Setenv("DNH_GO_ROLE", "count")
		t.Setenv("DNH_GO_COUNT", count)
		ctx, cancel := context.WithTimeout(context.Background(), 60*time.Second)
		defer cancel()
		var wg sync.WaitGroup
		answers := make([]string, 40)
		errs := make([]error, 40)
		for i := range answers {
			wg.Add(1)
			go func() {
				defer wg.Done()
				answers[i], errs[i] = Foreground(ctx, WithProgram(exe))
			}()
		}
		wg.Wait()
		if err := errors.Join(errs...); err != nil {
			t.Fatal(err)
		}
		for _, a := range answers {
			if a != "count.exe" {
				t.Fatalf("answer %q", a)
			}
		}
		raw, _ := os.ReadFile(count)
		// The first run, and the one that the calls made while it went share.
		if runs := bytes.Count(raw, []byte("run")); runs < 1 || runs > 2 {
			t.Fatalf("%d runs for 40 calls made at once", runs)
		}
	})
}

func TestEmbeddedProgramsWrittenOut(t *testing.T) {
	exe, _ := os.Executable()
	cache := scratch(t)
	dir := filepath.Join(cache, "desktop-native-helpers", Version+"-windows-amd64")
	path := filepath.Join(dir, probeName+".exe")
	want := EmbeddedSHA256()[probeName]
	app := func() *exec.Cmd {
		cmd := exec.Command(exe)
		cmd.Env = append(os.Environ(), "DNH_GO_ROLE=writeout", "LOCALAPPDATA="+cache)
		return cmd
	}
	check := func(t *testing.T) {
		t.Helper()
		if !same(path, mustHex(t, want)) {
			t.Fatalf("%s is not the embedded copy", path)
		}
		left, _ := filepath.Glob(filepath.Join(dir, "*.partial"))
		if len(left) > 0 {
			t.Fatalf("left behind: %v", left)
		}
	}
	t.Run("two-apps-at-once", func(t *testing.T) {
		a, b := app(), app()
		var outA, outB bytes.Buffer
		a.Stdout, b.Stdout = &outA, &outB
		if err := a.Start(); err != nil {
			t.Fatal(err)
		}
		if err := b.Start(); err != nil {
			t.Fatal(err)
		}
		errA, errB := a.Wait(), b.Wait()
		if errA != nil || errB != nil {
			t.Fatalf("the two apps: %v %q, %v %q", errA, outA.String(), errB, outB.String())
		}
		check(t)
		// Written once: a later app finds it whole and leaves it as it is.
		before, _ := os.Stat(path)
		if out, err := app().CombinedOutput(); err != nil {
			t.Fatalf("%v: %s", err, out)
		}
		if after, _ := os.Stat(path); before == nil || after == nil || !after.ModTime().Equal(before.ModTime()) {
			t.Fatalf("a later app wrote %s again", path)
		}
	})
	t.Run("a-changed-copy-is-written-again-and-the-user's-file-kept", func(t *testing.T) {
		if err := os.WriteFile(path, []byte("MZ not ours"), 0o644); err != nil {
			t.Fatal(err)
		}
		notes := filepath.Join(dir, "notes.txt")
		os.WriteFile(notes, []byte("mine"), 0o644)
		if out, err := app().CombinedOutput(); err != nil {
			t.Fatalf("%v: %s", err, out)
		}
		check(t)
		if got, _ := os.ReadFile(notes); string(got) != "mine" {
			t.Fatalf("the user's file is gone")
		}
	})
	t.Run("the-copy-beside-the-app-first", func(t *testing.T) {
		beside := scratch(t)
		copyFile(t, exe, filepath.Join(beside, "app.exe"))
		copyFile(t, exe, filepath.Join(beside, probeName+".exe"))
		cmd := exec.Command(filepath.Join(beside, "app.exe"))
		cmd.Env = append(os.Environ(), "DNH_GO_ROLE=writeout", "LOCALAPPDATA="+scratch(t))
		if out, err := cmd.CombinedOutput(); err != nil || string(out) != "ok beside.exe\n" {
			t.Fatalf("%v: %s, want the answer of the copy beside the app", err, out)
		}
	})
	t.Run("checked-before-every-start", func(t *testing.T) {
		cmd := exec.Command(exe)
		cmd.Env = append(os.Environ(), "DNH_GO_ROLE=recheck", "LOCALAPPDATA="+scratch(t))
		out, err := cmd.CombinedOutput()
		want := "a-file-where-the-cache-goes cannot-start false\nthe-file-gone answered true\n" +
			"the-copy-deleted answered true\nthe-copy-replaced answered true\n"
		if err != nil || strings.ReplaceAll(string(out), "\r", "") != want {
			t.Fatalf("%v:\n%s\nwant\n%s", err, out, want)
		}
	})
	t.Run("a-copy-held-open-is-replaced-once-let-go", func(t *testing.T) {
		held := scratch(t)
		target := filepath.Join(held, "p.exe")
		os.WriteFile(target, []byte("MZ other bytes"), 0o644)
		f, err := openShared(target)
		if err != nil {
			t.Fatal(err)
		}
		done := make(chan error, 1)
		go func() { _, err := writeOut(held, "p.exe", []byte("MZ program bytes")); done <- err }()
		time.Sleep(150 * time.Millisecond)
		during, _ := os.ReadFile(target)
		f.Close()
		err = <-done
		after, _ := os.ReadFile(target)
		if string(during) != "MZ other bytes" || err != nil || string(after) != "MZ program bytes" {
			t.Fatalf("held: %q; let go: %v, %q", during, err, after)
		}
	})
	t.Run("hashes-by-program-name", func(t *testing.T) {
		sums := EmbeddedSHA256()
		for _, name := range []string{"tarvel_foreground", "zol_ptt_hook"} {
			if raw, err := hex.DecodeString(sums[name]); err != nil || len(raw) != 32 {
				t.Errorf("%s: %q", name, sums[name])
			}
		}
		if len(sums) != 2 {
			t.Errorf("%d hashes: %v", len(sums), sums)
		}
	})
}

func mustHex(t *testing.T, s string) (sum [32]byte) {
	raw, err := hex.DecodeString(s)
	if len(raw) != len(sum) || err != nil {
		t.Fatalf("no embedded copy: %q %v", s, err)
	}
	copy(sum[:], raw)
	return sum
}

func copyFile(t *testing.T, from, to string) {
	data, err := os.ReadFile(from)
	if err == nil {
		err = os.WriteFile(to, data, 0o755)
	}
	if err != nil {
		t.Fatal(err)
	}
}

func TestParentEndLeavesNoHelper(t *testing.T) {
	exe, _ := os.Executable()
	for _, mode := range []string{"terminated", "exit"} {
		t.Run(mode, func(t *testing.T) {
			cmd := exec.Command(exe)
			cmd.Env = append(os.Environ(), "DNH_GO_ROLE=parent", "DNH_GO_MODE="+mode)
			out, err := cmd.StdoutPipe()
			if err != nil {
				t.Fatal(err)
			}
			if err := cmd.Start(); err != nil {
				t.Fatal(err)
			}
			var watcher, control int
			line := make([]byte, 200)
			n, _ := out.Read(line)
			if _, err := fmt.Sscanf(string(line[:n]), "pids %d %d", &watcher, &control); err != nil {
				cmd.Process.Kill()
				t.Fatalf("the parent said %q", line[:n])
			}
			if mode == "terminated" {
				kill(t, cmd.Process.Pid)
			}
			cmd.Wait()
			defer kill(t, control)
			if !gone(watcher, 3*time.Second) {
				kill(t, watcher)
				t.Fatalf("the watcher %d outlived its parent", watcher)
			}
			if gone(control, 0) {
				t.Fatalf("the plain child %d ended with its parent: the control proves nothing", control)
			}
		})
	}
}
