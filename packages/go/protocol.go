// The platform-free parts: the events, the watcher's lines, how a run ended, the wait before a restart.

package nativehelpers

import (
	"bytes"
	"fmt"
	"strconv"
	"strings"
	"time"
)

const (
	probeName   = "tarvel_foreground"
	watcherName = "zol_ptt_hook"
	// The diagnostic of an abnormal end is one short line; anything past this is not kept.
	stderrLimit = 64 * 1024
)

// A watcher that has run this long counts as healthy again: the next restart waits the least. A
// variable only so that the tests need not wait as long.
var restartReset = 30 * time.Second

// Event is one of Down, Up, Restart, UnexpectedOutput and, last, End.
type Event interface{ isEvent() }

// Down: the key went down.
type Down struct{}

// Up: the key came up. FromKey is false for the final up of a watcher that ended while the key
// was down; that Up comes before anything else the end brings.
type Up struct{ FromKey bool }

// Restart: the watcher ended unexpectedly (Err) and starts again after Delay. Attempt counts the
// restarts in a row, 1 for the first.
type Restart struct {
	Attempt int
	Delay   time.Duration
	Err     error
}

// UnexpectedOutput: a line that is neither the next DOWN nor the next UP.
type UnexpectedOutput struct{ Line string }

// End: the watcher has ended for good, the last event before the channel closes. Status is the
// last run's exit status (-1 when none ended); Err is nil after Stop or the end of the watch's
// context, and tells the cause otherwise.
type End struct {
	Status int
	Err    error
}

func (Down) isEvent()             {}
func (Up) isEvent()               {}
func (Restart) isEvent()          {}
func (UnexpectedOutput) isEvent() {}
func (End) isEvent()              {}

func validateKey(vk int) error {
	if vk < 1 || vk > 255 {
		return newError(watcherName, ErrBadKey, -1, nil, "a virtual-key code is from 1 to 255, not %d", vk)
	}
	return nil
}

// keyLines turns the watcher's lines into events, keeping whether the key is down.
type keyLines struct{ down bool }

func (k *keyLines) feed(line string) Event {
	switch {
	case line == "DOWN" && !k.down:
		k.down = true
		return Down{}
	case line == "UP" && k.down:
		k.down = false
		return Up{FromKey: true}
	}
	return UnexpectedOutput{Line: line}
}

// end gives the final up owed when a run ends while the key is down.
func (k *keyLines) end() (Event, bool) {
	if !k.down {
		return nil, false
	}
	k.down = false
	return Up{FromKey: false}, true
}

// lineSplitter cuts the watcher's output into lines, each without its line feed and a carriage
// return before it; what follows the last line feed is a line once the output ends.
type lineSplitter struct{ pending []byte }

func (s *lineSplitter) write(b []byte, emit func(string)) {
	buf := append(s.pending, b...)
	for {
		i := bytes.IndexByte(buf, '\n')
		if i < 0 {
			break
		}
		emitLine(buf[:i], emit)
		buf = buf[i+1:]
	}
	s.pending = append(s.pending[:0], buf...)
}

func (s *lineSplitter) end(emit func(string)) {
	if len(s.pending) > 0 {
		emitLine(s.pending, emit)
		s.pending = nil
	}
}

func emitLine(line []byte, emit func(string)) {
	emit(strings.ToValidUTF8(string(bytes.TrimSuffix(line, []byte("\r"))), "\uFFFD"))
}

func diagnosticOf(program, stderr string) string {
	// Our own diagnostic starts with the program's name; a launcher (Wine) may write other lines.
	for _, line := range strings.Split(stderr, "\n") {
		line = strings.TrimRight(line, "\r")
		if strings.HasPrefix(line, program+": ") {
			return line
		}
	}
	return ""
}

func describeStatus(status int) string {
	// Windows reports crashes as NTSTATUS values, which read best in hex. Its status is unsigned
	// 32-bit, which an int of 32 bits (386, arm) holds as a negative number.
	code := uint32(status)
	if code > 0xFFFF {
		return fmt.Sprintf("%d (0x%X)", code, code)
	}
	return strconv.FormatUint(uint64(code), 10)
}

func endError(kind error, program string, status int, stderr string, format string, args ...any) *Error {
	e := newError(program, kind, status, nil, format, args...)
	e.Stderr, e.Diagnostic = stderr, diagnosticOf(program, stderr)
	return e
}

// probeOutcome is the probe's answer, or the error its end stands for.
func probeOutcome(status int, stdout, stderr []byte) (string, error) {
	if status == 0 {
		return strings.ToValidUTF8(string(stdout), "\uFFFD"), nil
	}
	text := strings.TrimSpace(strings.ToValidUTF8(string(stderr), "\uFFFD"))
	diag := diagnosticOf(probeName, text)
	if status == 2 {
		why := diag
		if why == "" {
			why = "no diagnostic on standard error"
		}
		return "", endError(ErrAbnormalEnd, probeName, status, text, "%s ended abnormally (exit status 2): %s", probeName, why)
	}
	tail := ""
	if text != "" {
		tail = ": " + text
	}
	return "", endError(ErrEnded, probeName, status, text, "%s exited with unexpected status %s%s", probeName, describeStatus(status), tail)
}

// watcherError is what a watcher's end means when nobody stopped it: it never ends by itself.
func watcherError(status int, stderr []byte, vk int) *Error {
	text := strings.TrimSpace(strings.ToValidUTF8(string(stderr), "\uFFFD"))
	diag := diagnosticOf(watcherName, text)
	switch {
	case status == 2 && diag != "":
		return endError(ErrAbnormalEnd, watcherName, status, text, "%s ended abnormally (exit status 2): %s", watcherName, diag)
	case status == 2 || status == 3:
		return endError(ErrBadKey, watcherName, status, text, "%s refused its argument %q: not a key code from 1 to 255 (exit status %d)", watcherName, strconv.Itoa(vk), status)
	}
	tail := ""
	if text != "" {
		tail = ": " + text
	}
	return endError(ErrEnded, watcherName, status, text, "%s ended unexpectedly with status %s; it only ends when stopped%s", watcherName, describeStatus(status), tail)
}

// RestartPolicy restarts a watcher after an unexpected end: the first time after Initial, each
// next time waiting twice as long, up to Max; at most MaxAttempts restarts in a row (0: no
// limit). A run that lasted 30 s counts as healthy: the next restart waits Initial again. It never
// restarts after a refused key, a failed start or Stop. An Initial of 0 (or less) waits 0.5 s, a
// Max of 0 (or less) 30 s, and Max is never less than Initial: the zero value is DefaultRestart(),
// and no policy restarts a watcher that ends at once without a wait.
type RestartPolicy struct {
	Initial, Max time.Duration
	MaxAttempts  int
}

// DefaultRestart waits 0.5 s, then 1 s, 2 s and so on up to 30 s, without limit.
func DefaultRestart() RestartPolicy {
	return RestartPolicy{Initial: 500 * time.Millisecond, Max: 30 * time.Second}
}

// Delay is the wait before restart number attempt (1 for the first).
func (p RestartPolicy) Delay(attempt int) time.Duration {
	def := DefaultRestart()
	if p.Initial <= 0 {
		p.Initial = def.Initial
	}
	if p.Max <= 0 {
		p.Max = def.Max
	}
	p.Max = max(p.Max, p.Initial)
	d := p.Initial
	for i := 1; i < attempt && d < p.Max; i++ {
		if d > p.Max/2 {
			d = p.Max
		} else {
			d *= 2
		}
	}
	return d
}

func (p RestartPolicy) allows(err error, attemptsSoFar int) bool {
	e, ok := err.(*Error)
	if !ok || (e.Kind != ErrEnded && e.Kind != ErrAbnormalEnd) {
		return false
	}
	return p.MaxAttempts <= 0 || attemptsSoFar < p.MaxAttempts
}
