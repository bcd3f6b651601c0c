// The errors of the package: one type, and the kinds that errors.Is tells apart.

package nativehelpers

import (
	"errors"
	"fmt"
	"runtime"
)

// The kinds of failure, for errors.Is. Every error of this package is an *Error, whose Is
// reports its kind; a call that ran out of time or was cancelled also matches its context's
// error (context.DeadlineExceeded or context.Canceled).
var (
	// ErrNotOnWindows: the programs run only on 64-bit Windows.
	ErrNotOnWindows = errors.New("runs only on Windows")
	// ErrStart: the program could not be started (missing, not a program, its job refused it).
	ErrStart = errors.New("cannot start")
	// ErrAbnormalEnd: the program ended with status 2 and its diagnostic (a system library or
	// procedure is missing).
	ErrAbnormalEnd = errors.New("ended abnormally")
	// ErrEnded: the program ended in a way it never does by itself (terminated from outside,
	// or crashed).
	ErrEnded = errors.New("ended unexpectedly")
	// ErrBadKey: a key code outside 1-255, refused before anything starts (or by the
	// watcher, with status 3).
	ErrBadKey = errors.New("not a key code from 1 to 255")
	// ErrNoAnswer: the call stopped waiting (its context ended) before the probe answered.
	ErrNoAnswer = errors.New("no answer")
)

// Error is what every call of the package returns when it fails.
type Error struct {
	// Program is the program's name, e.g. "tarvel_foreground".
	Program string
	// Kind is one of the Err* values above.
	Kind error
	// Status is the program's exit status when it ended, or -1.
	Status int
	// Stderr is its standard error (at most 64 KiB), and Diagnostic its own line from it, or "".
	Stderr, Diagnostic string
	// Err is the cause: a system error, or the context's error.
	Err error

	message string
}

func (e *Error) Error() string {
	if e.Err != nil {
		return e.message + ": " + e.Err.Error()
	}
	return e.message
}

// Is reports whether target is the error's kind.
func (e *Error) Is(target error) bool { return target != nil && target == e.Kind }

// Unwrap gives the cause, so errors.Is finds a system error or context.DeadlineExceeded.
func (e *Error) Unwrap() error { return e.Err }

func newError(program string, kind error, status int, cause error, format string, args ...any) *Error {
	return &Error{Program: program, Kind: kind, Status: status, Err: cause, message: fmt.Sprintf(format, args...)}
}

func notOnWindows(program string) *Error {
	return newError(program, ErrNotOnWindows, -1, nil, "%s.exe runs only on Windows; this is %s", program, runtime.GOOS)
}
