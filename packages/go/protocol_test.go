// The platform-free parts, natively and under Windows alike.

package nativehelpers

import (
	"crypto/sha256"
	"errors"
	"fmt"
	"os"
	"path/filepath"
	"runtime"
	"strconv"
	"strings"
	"sync"
	"testing"
	"time"
	"unsafe"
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

// TestEndCases runs the project's one table of end cases (tests/fixtures/end_cases.tsv, named by
// DNH_END_CASES), which every client's tests read: an exit status with what the run wrote, and the
// kind, diagnostic, message, events and restart that the module must make of it.
func TestEndCases(t *testing.T) {
	path := os.Getenv("DNH_END_CASES")
	if path == "" {
		t.Skip("DNH_END_CASES names no table of end cases")
	}
	raw, err := os.ReadFile(path)
	if err != nil {
		t.Fatal(err)
	}
	kinds := map[string]error{"answer": nil, "abnormal": ErrAbnormalEnd, "ended": ErrEnded, "bad-key": ErrBadKey,
		// The module starts no watcher without a key: the missing argument is its refused key.
		"no-argument": ErrBadKey}
	lines := strings.Split(strings.TrimSuffix(string(raw), "\n"), "\n")
	rows := -1 // the header first
	for _, line := range lines {
		if strings.HasPrefix(line, "#") {
			continue
		}
		if rows++; rows == 0 {
			continue
		}
		f := strings.Split(line, "\t")
		if len(f) != 13 {
			t.Fatalf("a row of %d fields: %q", len(f), line)
		}
		program, name := f[0], f[1]
		status, err := strconv.ParseUint(f[2], 0, 32)
		kind, known := kinds[f[5]]
		if err != nil || !known {
			t.Fatalf("%s/%s: status %q, kind %q", program, name, f[2], f[5])
		}
		stdout, stderr := unescape(f[3]), unescape(f[4])
		t.Run(program+"/"+name, func(t *testing.T) {
			var answer string
			var got error
			var events []string
			if program == "probe" {
				answer, got = probeOutcome(int(status), []byte(stdout), []byte(stderr))
			} else {
				var k keyLines
				var s lineSplitter
				feed := func(l string) { events = append(events, eventName(k.feed(l))) }
				s.write([]byte(stdout), feed)
				s.end(feed)
				if up, ok := k.end(); ok {
					events = append(events, eventName(up))
				}
				got = watcherError(int(status), []byte(stderr), 65)
			}
			if kind == nil {
				if got != nil || answer != unescape(f[6]) {
					t.Fatalf("got %q, %v; want the answer %q", answer, got, unescape(f[6]))
				}
				return
			}
			var e *Error
			if !errors.As(got, &e) || !errors.Is(got, kind) || e.Status != int(status) || e.Diagnostic != unescape(f[7]) {
				t.Fatalf("got %#v, want kind %v, status %d, diagnostic %q", got, kind, status, unescape(f[7]))
			}
			for _, other := range []error{ErrStart, ErrAbnormalEnd, ErrEnded, ErrBadKey, ErrNotOnWindows, ErrNoAnswer} {
				if other != kind && errors.Is(got, other) {
					t.Errorf("also matches %v", other)
				}
			}
			for _, has := range list(f[8]) {
				if !strings.Contains(got.Error(), has) {
					t.Errorf("the message %q lacks %q", got.Error(), has)
				}
			}
			for _, lacks := range list(f[9]) {
				if strings.Contains(got.Error(), lacks) {
					t.Errorf("the message %q holds %q", got.Error(), lacks)
				}
			}
			if program == "watcher" {
				if strings.Join(events, " ") != f[10] {
					t.Errorf("events %q, want %q", strings.Join(events, " "), f[10])
				}
				if restart := (RestartPolicy{}).allows(got, 0); restart != (f[11] == "yes") {
					t.Errorf("restart %v, want %s", restart, f[11])
				}
			}
		})
	}
	if rows < 1 {
		t.Fatal("the table has no rows")
	}
}

func eventName(e Event) string {
	switch e := e.(type) {
	case Down:
		return "down"
	case Up:
		if e.FromKey {
			return "up"
		}
		return "final-up"
	case UnexpectedOutput:
		return "output"
	}
	return fmt.Sprintf("%T", e)
}

// unescape gives the bytes a field of the table stands for: \t \n \r \\ and \xHH.
func unescape(field string) string {
	var b strings.Builder
	for i := 0; i < len(field); i++ {
		if field[i] != '\\' || i+1 == len(field) {
			b.WriteByte(field[i])
			continue
		}
		i++
		switch field[i] {
		case 't':
			b.WriteByte('\t')
		case 'n':
			b.WriteByte('\n')
		case 'r':
			b.WriteByte('\r')
		case 'x':
			v, _ := strconv.ParseUint(field[i+1:i+3], 16, 8)
			b.WriteByte(byte(v))
			i += 2
		default:
			b.WriteByte(field[i])
		}
	}
	return b.String()
}

func list(field string) []string {
	if field == "" {
		return nil
	}
	items := strings.Split(field, "|")
	for i := range items {
		items[i] = unescape(items[i])
	}
	return items
}

// The line splitter, fed in pieces that cut a line and a carriage return apart.
func TestLineSplitter(t *testing.T) {
	var got []string
	emit := func(s string) { got = append(got, s) }
	var s lineSplitter
	for _, piece := range []string{"DOWN\nUP\r", "\nDO", "WN\n\xff\n", "UP"} {
		s.write([]byte(piece), emit)
	}
	s.end(emit)
	if fmt.Sprint(got) != "[DOWN UP DOWN \uFFFD UP]" || len(s.pending) != 0 {
		t.Fatalf("got %q, rest %q", got, s.pending)
	}
}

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
	// What a policy leaves out waits as DefaultRestart() does: never a restart without a wait.
	for _, c := range []struct {
		p           RestartPolicy
		first, last time.Duration
	}{
		{RestartPolicy{}, 500 * time.Millisecond, 30 * time.Second},
		{RestartPolicy{Initial: -time.Second, Max: -time.Second}, 500 * time.Millisecond, 30 * time.Second},
		{RestartPolicy{Initial: 2 * time.Minute}, 2 * time.Minute, 2 * time.Minute},
		{RestartPolicy{Max: 100 * time.Millisecond}, 500 * time.Millisecond, 500 * time.Millisecond},
		{DefaultRestart(), 500 * time.Millisecond, 30 * time.Second},
	} {
		if first, last := c.p.Delay(1), c.p.Delay(50); first != c.first || last != c.last {
			t.Errorf("%+v: waits %v first and %v at last, want %v and %v", c.p, first, last, c.first, c.last)
		}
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

func TestDropOldest(t *testing.T) {
	for _, c := range []struct{ q, want []Event }{
		{[]Event{Restart{Attempt: 1}, Down{}, Up{FromKey: false}, Down{}, Up{FromKey: true}, Down{}},
			[]Event{Restart{Attempt: 1}, Down{}, Up{FromKey: false}, Down{}}},
		{[]Event{Down{}, UnexpectedOutput{"x"}, Up{FromKey: true}, Restart{Attempt: 1}},
			[]Event{Down{}, Up{FromKey: true}, Restart{Attempt: 1}}},
		{[]Event{Down{}, Up{FromKey: false}, Down{}}, []Event{Down{}}},
	} {
		if got := dropOldest(append([]Event(nil), c.q...)); fmt.Sprint(got) != fmt.Sprint(c.want) {
			t.Errorf("dropOldest(%v) = %v, want %v", c.q, got, c.want)
		}
	}
	// A reader that reads nothing: the queue stays bounded, the End comes last, the presses alternate.
	w := newWatcher(65, options{})
	for i := 0; i < 3*queueLimit; i++ {
		w.emit(Down{})
		w.emit(Up{FromKey: true})
		if i%1000 == 0 {
			w.emit(UnexpectedOutput{strconv.Itoa(i)})
		}
	}
	for i := 0; i < queueLimit; i++ {
		w.emit(Restart{Attempt: i + 1})
	}
	w.emit(End{})
	w.emit(Down{})
	var got []Event
	for e := range w.events {
		got = append(got, e)
	}
	if len(got) > queueLimit+1 {
		t.Fatalf("%d events waited", len(got))
	}
	if _, last := got[len(got)-1].(End); !last {
		t.Fatalf("the End is not last: %v", got[len(got)-1])
	}
	down := false
	for i, e := range got {
		switch e.(type) {
		case Down, Up:
			if _, isDown := e.(Down); isDown == down {
				t.Fatalf("event %d is %v: the presses no longer alternate", i, e)
			}
			down = !down
		}
	}
}

// jobLimits as Windows lays out JOBOBJECT_EXTENDED_LIMIT_INFORMATION, with 8-byte pointers
// (amd64, arm64) and 4-byte ones (386, arm): run for each GOARCH.
func TestJobLimitsLayout(t *testing.T) {
	var l jobLimits
	got := [6]uintptr{unsafe.Sizeof(l), unsafe.Offsetof(l.affinity), unsafe.Offsetof(l.schedulingClass), unsafe.Offsetof(l.io),
		unsafe.Offsetof(l.processMemoryLimit), unsafe.Offsetof(l.peakJobMemoryUsed)}
	want := map[uintptr][6]uintptr{8: {144, 48, 60, 64, 112, 136}, 4: {112, 32, 40, 48, 96, 108}}[unsafe.Sizeof(uintptr(0))]
	if got != want {
		t.Fatalf("%s: size and offsets %v, want %v", runtime.GOARCH, got, want)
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
