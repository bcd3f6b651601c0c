// The platform-free parts, natively and under Windows alike.

package nativehelpers

import (
	"crypto/sha256"
	"errors"
	"fmt"
	"os"
	"path/filepath"
	"sync"
	"testing"
	"time"
)

func TestKeyLines(t *testing.T) {
	cases := []struct {
		lines []string
		want  []Event
		down  bool
	}{
		{[]string{"DOWN", "UP"}, []Event{Down{}, Up{FromKey: true}}, false},
		{[]string{"DOWN", "DOWN", "UP", "UP"}, []Event{Down{}, UnexpectedOutput{"DOWN"}, Up{FromKey: true}, UnexpectedOutput{"UP"}}, false},
		{[]string{"UP", "down", "DOWN\r"}, []Event{UnexpectedOutput{"UP"}, UnexpectedOutput{"down"}, UnexpectedOutput{"DOWN\r"}}, false},
		{[]string{"DOWN"}, []Event{Down{}}, true},
	}
	for _, c := range cases {
		var k keyLines
		var got []Event
		for _, l := range c.lines {
			got = append(got, k.feed(l))
		}
		if fmt.Sprint(got) != fmt.Sprint(c.want) {
			t.Errorf("%q: got %v, want %v", c.lines, got, c.want)
		}
		up, ok := k.end()
		if ok != c.down || (ok && up != (Up{FromKey: false})) || k.down {
			t.Errorf("%q: end gave %v %v, want a final up only while down", c.lines, up, ok)
		}
		if _, again := k.end(); again {
			t.Errorf("%q: a second final up", c.lines)
		}
	}
}

func TestSplitLines(t *testing.T) {
	var got []string
	rest := splitLines([]byte("DOWN\nUP\nDO"), func(s string) { got = append(got, s) })
	rest = splitLines(append(rest, "WN\n\xff\n"...), func(s string) { got = append(got, s) })
	if fmt.Sprint(got) != "[DOWN UP DOWN \uFFFD]" || len(rest) != 0 {
		t.Fatalf("got %q, rest %q", got, rest)
	}
}

func TestEnds(t *testing.T) {
	cases := []struct {
		name       string
		err        error
		kind       error
		status     int
		diagnostic string
	}{
		{"probe-2-diagnostic", second(probeOutcome(2, nil, []byte("wine: noise\ntarvel_foreground: user32.dll has no GetForegroundWindow\n"))), ErrAbnormalEnd, 2, "tarvel_foreground: user32.dll has no GetForegroundWindow"},
		{"probe-2-silent", second(probeOutcome(2, nil, nil)), ErrAbnormalEnd, 2, ""},
		{"probe-crash", second(probeOutcome(0xC0000005, nil, nil)), ErrEnded, 0xC0000005, ""},
		{"watcher-2-diagnostic", watcherError(2, []byte("zol_ptt_hook: winmm.dll is missing"), 65), ErrAbnormalEnd, 2, "zol_ptt_hook: winmm.dll is missing"},
		{"watcher-2-refused", watcherError(2, nil, 65), ErrBadKey, 2, ""},
		{"watcher-3", watcherError(3, nil, 65), ErrBadKey, 3, ""},
		{"watcher-terminated", watcherError(1, nil, 65), ErrEnded, 1, ""},
	}
	for _, c := range cases {
		var e *Error
		if !errors.As(c.err, &e) || !errors.Is(c.err, c.kind) || e.Status != c.status || e.Diagnostic != c.diagnostic {
			t.Errorf("%s: %#v, want kind %v, status %d, diagnostic %q", c.name, c.err, c.kind, c.status, c.diagnostic)
		}
		for _, other := range []error{ErrStart, ErrAbnormalEnd, ErrEnded, ErrBadKey, ErrNotOnWindows} {
			if other != c.kind && errors.Is(c.err, other) {
				t.Errorf("%s: also matches %v", c.name, other)
			}
		}
	}
	if got := second(probeOutcome(0xC0000005, nil, nil)).Error(); got != "tarvel_foreground exited with unexpected status 3221225477 (0xC0000005)" {
		t.Errorf("crash message %q", got)
	}
	if name, err := probeOutcome(0, []byte("editor.exe"), []byte("noise")); name != "editor.exe" || err != nil {
		t.Errorf("status 0: %q %v", name, err)
	}
}

func second(_ string, err error) error { return err }

func TestRestartPolicy(t *testing.T) {
	p := RestartPolicy{Initial: 500 * time.Millisecond, Max: 30 * time.Second}
	for attempt, want := range map[int]time.Duration{1: 500 * time.Millisecond, 2: time.Second, 3: 2 * time.Second, 7: 30 * time.Second, 1 << 30: 30 * time.Second} {
		if got := p.Delay(attempt); got != want {
			t.Errorf("Delay(%d) = %v, want %v", attempt, got, want)
		}
	}
	huge := RestartPolicy{Initial: time.Hour, Max: 1<<63 - 1}
	if got := huge.Delay(200); got != huge.Max {
		t.Errorf("no cap reached without overflow: %v", got)
	}
	limited := RestartPolicy{Initial: time.Millisecond, Max: time.Second, MaxAttempts: 2}
	cases := []struct {
		err     error
		sofar   int
		allowed bool
	}{
		{watcherError(1, nil, 65), 0, true},
		{watcherError(2, []byte("zol_ptt_hook: x"), 65), 1, true},
		{watcherError(1, nil, 65), 2, false},
		{watcherError(3, nil, 65), 0, false},
		{newError(watcherName, ErrStart, -1, nil, "gone"), 0, false},
		{nil, 0, false},
	}
	for _, c := range cases {
		if got := limited.allows(c.err, c.sofar); got != c.allowed {
			t.Errorf("allows(%v, %d) = %v", c.err, c.sofar, got)
		}
	}
}

func TestDropOldestPress(t *testing.T) {
	q := []Event{Restart{Attempt: 1}, Down{}, Up{FromKey: false}, Down{}, Up{FromKey: true}, Down{}}
	got := dropOldestPress(q)
	want := []Event{Restart{Attempt: 1}, Down{}, Up{FromKey: false}, Down{}}
	if fmt.Sprint(got) != fmt.Sprint(want) {
		t.Fatalf("got %v, want %v", got, want)
	}
	w := &Watcher{wake: make(chan struct{}, 1)}
	for i := 0; i < 3*queueLimit; i++ {
		w.emit(Down{})
		w.emit(Up{FromKey: true})
	}
	w.emit(End{})
	w.emit(Down{})
	if n := len(w.queue); n > queueLimit+1 {
		t.Fatalf("%d events wait", n)
	}
	if _, last := w.queue[len(w.queue)-1].(End); !last {
		t.Fatalf("the End is not last: %v", w.queue[len(w.queue)-1])
	}
	for i := 0; i+1 < len(w.queue)-1; i += 2 {
		if _, down := w.queue[i].(Down); !down {
			t.Fatalf("event %d is %v: the presses no longer alternate", i, w.queue[i])
		}
	}
}

func TestWriteOut(t *testing.T) {
	dir := filepath.Join(scratch(t), "cache", "1.0.0-windows-amd64")
	data := []byte("MZ program bytes")
	var wg sync.WaitGroup
	errs := make([]error, 8)
	for i := range errs {
		wg.Add(1)
		go func() {
			defer wg.Done()
			_, errs[i] = writeOut(dir, "p.exe", data)
		}()
	}
	wg.Wait()
	if err := errors.Join(errs...); err != nil {
		t.Fatal(err)
	}
	path := filepath.Join(dir, "p.exe")
	os.WriteFile(filepath.Join(dir, "notes.txt"), []byte("mine"), 0o644)
	os.WriteFile(path, []byte("changed"), 0o644)
	if _, err := writeOut(dir, "p.exe", data); err != nil {
		t.Fatal(err)
	}
	got, _ := os.ReadFile(path)
	notes, _ := os.ReadFile(filepath.Join(dir, "notes.txt"))
	entries, _ := os.ReadDir(dir)
	if string(got) != string(data) || string(notes) != "mine" || len(entries) != 2 {
		t.Fatalf("after a changed copy: %q, notes %q, %d entries", got, notes, len(entries))
	}
	if !same(path, sha256.Sum256(data)) || same(path, sha256.Sum256([]byte("other"))) {
		t.Fatal("same gives the wrong answer")
	}
}

// scratch is a new folder for one case. Under Wine 8, os.RemoveAll of Go 1.26 fails ("Invalid
// function"), so t.TempDir's cleanup would fail the case: there the folders go into
// DNH_GO_SCRATCH, which the suite's script removes.
func scratch(t *testing.T) string {
	t.Helper()
	if os.Getenv("DNH_GO_SCRATCH") == "" {
		return t.TempDir()
	}
	dir, err := os.MkdirTemp(os.Getenv("DNH_GO_SCRATCH"), "case-")
	if err != nil {
		t.Fatal(err)
	}
	return dir
}
