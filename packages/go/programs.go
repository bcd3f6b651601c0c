// Where the programs come from: a path given, a copy beside the app, or the embedded ones written out.

package nativehelpers

import (
	"crypto/sha256"
	"encoding/hex"
	"errors"
	"io"
	"os"
	"path/filepath"
	"runtime"
	"time"
)

// Option changes one call: Foreground or Watch.
type Option func(*options)

type options struct {
	program string
	restart *RestartPolicy
}

// WithProgram names the program to run instead of the one the module finds (beside the app's
// executable, else its own embedded copy).
func WithProgram(path string) Option { return func(o *options) { o.program = path } }

// WithRestart restarts a watcher after an unexpected end, by the policy given (its zero value, as
// DefaultRestart(), waits 0.5 s, then twice as long each time up to 30 s). Without it the watcher
// ends with its first run.
func WithRestart(p RestartPolicy) Option { return func(o *options) { o.restart = &p } }

func collect(opts []Option) options {
	var o options
	for _, f := range opts {
		if f != nil {
			f(&o)
		}
	}
	return o
}

// programPath is where a program is run from, and what to call once its start has opened it: the
// path given, else a copy beside the app's executable (an installer's signed copy), else the
// module's embedded copy. That copy is checked against the embedded bytes' SHA-256 before every
// start, and written out again when it is missing or changed; it is held open meanwhile, shared
// for reading only, so that nobody can change or replace it between the check and the start.
func programPath(program, given string) (string, func(), error) {
	if given != "" {
		return given, func() {}, nil
	}
	if exe, err := os.Executable(); err == nil {
		beside := filepath.Join(filepath.Dir(exe), program+".exe")
		if st, err := os.Stat(beside); err == nil && st.Mode().IsRegular() {
			return beside, func() {}, nil
		}
	}
	data := embeddedWatcher
	if program == probeName {
		data = embeddedProbe
	}
	if len(data) == 0 {
		return "", nil, newError(program, ErrStart, -1, nil, "this build carries no %s.exe for %s/%s, and none is beside the executable: give WithProgram", program, runtime.GOOS, runtime.GOARCH)
	}
	base, err := os.UserCacheDir()
	if err != nil {
		return "", nil, newError(program, ErrStart, -1, err, "no folder to write %s.exe to", program)
	}
	dir := filepath.Join(base, "desktop-native-helpers", Version+"-windows-"+runtime.GOARCH)
	path := filepath.Join(dir, program+".exe")
	want := sha256.Sum256(data)
	for written := false; ; written = true {
		if f, err := openShared(path); err == nil {
			if sum, ok := sumOf(f); ok && sum == want {
				return path, func() { f.Close() }, nil
			}
			f.Close()
		}
		if written {
			return "", nil, newError(program, ErrStart, -1, nil, "%s does not stay as written", path)
		}
		if _, err := writeOut(dir, program+".exe", data); err != nil {
			return "", nil, newError(program, ErrStart, -1, err, "cannot write out %s.exe", program)
		}
	}
}

// writeOut makes dir/name hold exactly data, and gives its path. A file there with other bytes
// (damaged, or changed by someone) is replaced; every write goes to a file of a temporary name of
// our own, renamed into place only once it is whole, so that two apps starting at once never run
// half a file. Nothing but our own temporary files is ever removed.
func writeOut(dir, name string, data []byte) (string, error) {
	path := filepath.Join(dir, name)
	want := sha256.Sum256(data)
	if same(path, want) {
		return path, nil
	}
	if err := os.MkdirAll(dir, 0o755); err != nil {
		return "", err
	}
	tmp, err := os.CreateTemp(dir, name+".*.partial")
	if err != nil {
		return "", err
	}
	_, err = tmp.Write(data)
	if cerr := tmp.Close(); err == nil {
		err = cerr
	}
	if err == nil && !same(tmp.Name(), want) {
		err = errors.New("the written copy reads back differently")
	}
	if err == nil {
		err = os.Rename(tmp.Name(), path)
	}
	// Windows refuses to replace a file that is open, or being replaced: another app may be
	// putting the same bytes there meanwhile, or reading or running them. Wait for a whole copy,
	// and try again now and then while there is none.
	for attempt := 1; err != nil && attempt <= 50; attempt++ {
		time.Sleep(10 * time.Millisecond)
		if same(path, want) {
			err = nil
		} else if attempt%10 == 0 {
			err = os.Rename(tmp.Name(), path)
		}
	}
	os.Remove(tmp.Name())
	if err != nil {
		return "", err
	}
	return path, nil
}

// same reports whether the file's SHA-256 is want.
func same(path string, want [32]byte) bool {
	f, err := os.Open(path)
	if err != nil {
		return false
	}
	defer f.Close()
	sum, ok := sumOf(f)
	return ok && sum == want
}

func sumOf(r io.Reader) (sum [32]byte, ok bool) {
	h := sha256.New()
	if _, err := io.Copy(h, r); err != nil {
		return sum, false
	}
	copy(sum[:], h.Sum(nil))
	return sum, true
}

// EmbeddedSHA256 gives the SHA-256 of the embedded copy of each program, in hex, keyed by the
// program's name without ".exe" ("tarvel_foreground" and "zol_ptt_hook"), or an empty map when
// this build carries none.
func EmbeddedSHA256() map[string]string {
	m := map[string]string{}
	for name, data := range map[string][]byte{probeName: embeddedProbe, watcherName: embeddedWatcher} {
		if len(data) > 0 {
			sum := sha256.Sum256(data)
			m[name] = hex.EncodeToString(sum[:])
		}
	}
	return m
}
