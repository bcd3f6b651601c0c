// Off Windows every call says so, and a bad key is still refused first.

//go:build !windows

package nativehelpers

import (
	"context"
	"errors"
	"testing"
)

func TestNotOnWindows(t *testing.T) {
	_, errProbe := Foreground(context.Background())
	_, errWatch := Watch(context.Background(), 0x41)
	_, errKey := Watch(context.Background(), 0)
	for name, c := range map[string]struct {
		err  error
		kind error
	}{"probe": {errProbe, ErrNotOnWindows}, "watcher": {errWatch, ErrNotOnWindows}, "bad-key-first": {errKey, ErrBadKey}} {
		var e *Error
		if !errors.Is(c.err, c.kind) || !errors.As(c.err, &e) {
			t.Errorf("%s: %v, want kind %v", name, c.err, c.kind)
		}
	}
	if len(EmbeddedSHA256()) != 0 {
		t.Error("a build off Windows carries programs")
	}
}
