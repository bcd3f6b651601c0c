// Package nativehelpers runs two small Windows programs for a Go desktop app (Wails, Fyne or
// none): Foreground, the probe that names the executable owning the foreground window, and Watch,
// the watcher that reports one key's presses and releases on a channel, for hold-to-talk.
//
// Every program runs in a kill-on-close job of this process, joined before its first
// instruction, so it ends with the app however the app ends. The programs for windows/amd64 and
// windows/arm64 are embedded, written out at first use and checked by SHA-256 before every start;
// a copy beside the app's executable (an installer's signed copy) comes first. On other systems every call returns an error that
// matches ErrNotOnWindows.
package nativehelpers
