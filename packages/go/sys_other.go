// Off Windows nothing starts: every call says so.

//go:build !windows

package nativehelpers

import (
	"os"
)

// Off Windows nothing starts: spawn says so, and the rest is never reached.
type child struct{ pid int }

type lineReader struct{}

func spawn(program, path string, args []string) (*child, error) {
	return nil, notOnWindows(program)
}

func (c *child) wait() int                               { return -1 }
func (c *child) terminate()                              {}
func (c *child) close()                                  {}
func (c *child) readLines(line func(string)) *lineReader { return &lineReader{} }
func (r *lineReader) finish()                            {}
func (c *child) drainOutputs(limit int) ([]byte, []byte) { return nil, nil }
func openShared(path string) (*os.File, error)           { return os.Open(path) }
