// Foreground: one run of the probe per program path at a time, shared by the calls made meanwhile.

package nativehelpers

import (
	"context"
	"path/filepath"
	"runtime"
	"strings"
	"sync"
)

// One run of the probe per program path at a time. A call made while a run goes waits for the next
// one, which every call made meanwhile shares: each gets an answer from a run that started after
// it asked. Each call keeps its own context; a run that nobody waits for any more is terminated.

type probeRun struct {
	waiters   int
	child     *child
	abandoned bool
	ended     bool
	done      chan struct{}
	name      string
	err       error
}

type probeSlot struct{ current, pending *probeRun }

var (
	probeMu    sync.Mutex
	probeSlots = map[string]*probeSlot{}
)

// Foreground gives the lower-cased file name of the executable that owns the foreground window,
// e.g. "editor.exe", or "" when Windows gave no answer. The context bounds the call: when it ends
// first, the error matches both ErrNoAnswer and the context's error, and the run is terminated
// unless another call still waits for it; a context that has already ended starts nothing. Other
// errors match ErrStart, ErrAbnormalEnd, ErrEnded or ErrNotOnWindows.
func Foreground(ctx context.Context, opts ...Option) (string, error) {
	if runtime.GOOS != "windows" {
		return "", notOnWindows(probeName)
	}
	if err := ctx.Err(); err != nil {
		return "", newError(probeName, ErrNoAnswer, -1, err, "%s not started: the call's context has ended", probeName)
	}
	o := collect(opts)
	key := o.program
	if key != "" {
		if abs, err := filepath.Abs(key); err == nil {
			key = abs
		}
		key = strings.ToLower(key)
	}
	probeMu.Lock()
	slot := probeSlots[key]
	if slot == nil {
		slot = &probeSlot{}
		probeSlots[key] = slot
	}
	var run *probeRun
	if slot.current == nil {
		run = &probeRun{done: make(chan struct{})}
		slot.current = run
		go runProbes(key, o.program, slot, run)
	} else {
		// A next run that every caller has left is given up: this call needs one of its own.
		if slot.pending == nil || slot.pending.abandoned {
			slot.pending = &probeRun{done: make(chan struct{})}
		}
		run = slot.pending
	}
	run.waiters++
	probeMu.Unlock()

	select {
	case <-run.done:
		return run.name, run.err
	case <-ctx.Done():
	}
	probeMu.Lock()
	select {
	case <-run.done:
		// It answered meanwhile.
		probeMu.Unlock()
		return run.name, run.err
	default:
	}
	run.waiters--
	var kill *child
	if run.waiters == 0 && !run.abandoned {
		run.abandoned = true
		kill = run.child
	}
	probeMu.Unlock()
	if kill != nil {
		kill.terminate()
	}
	return "", newError(probeName, ErrNoAnswer, -1, ctx.Err(), "%s gave no answer", probeName)
}

// runProbes runs run, then each next run that a call waits for.
func runProbes(key, program string, slot *probeSlot, run *probeRun) {
	for run != nil {
		probeMu.Lock()
		abandoned := run.abandoned
		probeMu.Unlock()
		if abandoned {
			run.err = newError(probeName, ErrNoAnswer, -1, nil, "%s: nobody waits for this run", probeName)
		} else {
			run.name, run.err = probeOnce(program, run)
		}
		probeMu.Lock()
		run.ended = true
		close(run.done)
		next := slot.pending
		slot.pending = nil
		if next != nil && (next.waiters == 0 || next.abandoned) {
			next = nil
		}
		slot.current = next
		if next == nil {
			delete(probeSlots, key)
		}
		probeMu.Unlock()
		run = next
	}
}

func probeOnce(program string, run *probeRun) (string, error) {
	path, release, err := programPath(probeName, program)
	if err != nil {
		return "", err
	}
	c, err := spawn(probeName, path, nil)
	release()
	if err != nil {
		return "", err
	}
	defer c.close()
	probeMu.Lock()
	run.child = c
	abandoned := run.abandoned
	probeMu.Unlock()
	if abandoned {
		c.terminate()
	}
	// The run ends with its process, not with its pipes: they are read once it is gone. Both of its
	// outputs (one file name, one diagnostic line) are far below a pipe's buffer, so the probe never
	// waits on a full pipe.
	status := c.wait()
	probeMu.Lock()
	run.child = nil
	probeMu.Unlock()
	stdout, stderr := c.drainOutputs(stderrLimit)
	return probeOutcome(status, stdout, stderr)
}
