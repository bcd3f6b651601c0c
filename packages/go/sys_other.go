// Off Windows nothing starts: every call says so.

//go:build !windows

package nativehelpers

import (
	"runtime"
	"time"
)

// Off Windows nothing starts: spawn says so, and the rest is never reached.
type child struct{ pid int }

type lineReader struct{}

func spawn(program, path string, args []string) (*child, error) {
	return nil, notOnWindows(program, runtime.GOOS)
}

func (c *child) wait(limit time.Duration) (int, bool)    { return -1, true }
func (c *child) terminate()                              {}
func (c *child) close()                                  {}
func (c *child) readLines(line func(string)) *lineReader { return &lineReader{} }
func (r *lineReader) finish(c *child) bool               { return true }
func (c *child) drainOutputs(limit int) ([]byte, []byte) { return nil, nil }
func (c *child) drainStderr(limit int) []byte            { return nil }
func goos() string                                       { return runtime.GOOS }
