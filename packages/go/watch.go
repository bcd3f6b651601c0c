// Watch: the watcher's runs, its restarts, and its events queued for the reader.

package nativehelpers

import (
	"context"
	"runtime"
	"strconv"
	"sync"
	"time"
)

// queueLimit is how many events wait for a reader before the oldest complete presses go.
const queueLimit = 4096

// Watcher watches one key with the watcher program. Its events come on Events(), in order, the
// last an End, after which the channel is closed.
//
// The watcher's own reading of the program's output never waits for the reader: events wait for
// it in the channel's buffer, and nothing else waits for it, so a reader that stops reading
// leaves no goroutine behind. A reader more than 4096 events behind loses the oldest complete
// presses (a Down and the Up from the key that follows it) first, then the oldest of the other
// events, so what it gets still alternates; the End is never dropped.
type Watcher struct {
	vk     int
	opts   options
	events chan Event // queueLimit events and the End
	done   chan struct{}

	mu       sync.Mutex
	closed   bool // End is queued: nothing follows it
	spill    []Event
	stopping bool
	child    *child
	stopOnce sync.Once
	stopCh   chan struct{}
}

// Watch starts watching the key vk (a virtual-key code 1-255). A bad key fails with ErrBadKey
// before anything starts; a program that cannot be found or started fails with ErrStart. The
// watcher stops when ctx ends, as with Stop.
func Watch(ctx context.Context, vk int, opts ...Option) (*Watcher, error) {
	if err := validateKey(vk); err != nil {
		return nil, err
	}
	if runtime.GOOS != "windows" {
		return nil, notOnWindows(watcherName)
	}
	w := newWatcher(vk, collect(opts))
	c, err := w.start()
	if err != nil {
		return nil, err
	}
	go w.main(c)
	if ctx.Done() != nil {
		go func() {
			select {
			case <-ctx.Done():
				w.stop()
			case <-w.done:
			}
		}()
	}
	return w, nil
}

func newWatcher(vk int, o options) *Watcher {
	return &Watcher{vk: vk, opts: o, events: make(chan Event, queueLimit+1), done: make(chan struct{}), stopCh: make(chan struct{})}
}

// Events gives the watcher's events; the channel is closed after the End.
func (w *Watcher) Events() <-chan Event { return w.events }

// Done is closed once the watcher has ended for good (its program is gone and its End queued).
func (w *Watcher) Done() <-chan struct{} { return w.done }

// PID is the process id of the running watcher program, or 0 between runs.
func (w *Watcher) PID() int {
	w.mu.Lock()
	defer w.mu.Unlock()
	if w.child == nil {
		return 0
	}
	return w.child.pid
}

// Stop ends the watcher, or the wait before its restart, and returns once its program is gone.
// The End that follows has no error.
func (w *Watcher) Stop() {
	w.stop()
	<-w.done
}

func (w *Watcher) stop() {
	w.stopOnce.Do(func() {
		w.mu.Lock()
		w.stopping = true
		c := w.child
		w.mu.Unlock()
		close(w.stopCh)
		if c != nil {
			c.terminate()
		}
	})
}

func (w *Watcher) isStopping() bool {
	w.mu.Lock()
	defer w.mu.Unlock()
	return w.stopping
}

// start starts a run, the first and each restart alike; a Stop that came meanwhile ends it at once.
func (w *Watcher) start() (*child, error) {
	path, release, err := programPath(watcherName, w.opts.program)
	if err != nil {
		return nil, err
	}
	c, err := spawn(watcherName, path, []string{strconv.Itoa(w.vk)})
	release()
	if err != nil {
		return nil, err
	}
	w.mu.Lock()
	w.child = c
	stopping := w.stopping
	w.mu.Unlock()
	if stopping {
		c.terminate()
	}
	return c, nil
}

// main runs the program, and again after each unexpected end that the policy restarts.
func (w *Watcher) main(c *child) {
	lines := &keyLines{}
	attempt := 0
	status := -1
	var err error
	defer func() {
		w.emit(End{Status: status, Err: err})
		close(w.done)
	}()
	for {
		started := time.Now()
		status, err = w.run(c, lines)
		if up, ok := lines.end(); ok {
			w.emit(up)
		}
		if w.isStopping() {
			err = nil
			return
		}
		if time.Since(started) >= restartReset {
			attempt = 0
		}
		p := w.opts.restart
		if p == nil || !p.allows(err, attempt) {
			return
		}
		attempt++
		delay := p.Delay(attempt)
		w.emit(Restart{Attempt: attempt, Delay: delay, Err: err})
		select {
		case <-w.stopCh:
			err = nil
			return
		case <-time.After(delay):
		}
		if c, err = w.start(); err != nil {
			return
		}
	}
}

// run reads one run's lines until its process has ended, and tells how it ended.
func (w *Watcher) run(c *child, lines *keyLines) (int, error) {
	var mu sync.Mutex
	live := true
	r := c.readLines(func(line string) {
		mu.Lock()
		defer mu.Unlock()
		if live && !w.isStopping() {
			w.emit(lines.feed(line))
		}
	})
	status := c.wait()
	r.finish()
	mu.Lock()
	live = false
	mu.Unlock()
	_, stderr := c.drainOutputs(stderrLimit)
	w.mu.Lock()
	w.child = nil
	w.mu.Unlock()
	c.close()
	if w.isStopping() {
		return status, nil
	}
	return status, watcherError(status, stderr, w.vk)
}

// emit queues an event for the reader; it never waits for the reader.
func (w *Watcher) emit(e Event) {
	w.mu.Lock()
	defer w.mu.Unlock()
	if w.closed {
		return
	}
	// Only emit sends, under mu: the buffer's room for the End, and for the spill below, stays.
	if _, end := e.(End); end {
		w.closed = true
		w.events <- e
		close(w.events)
		return
	}
	if len(w.events) < queueLimit {
		w.events <- e
		return
	}
	// The reader is queueLimit events behind: take them out (the reader may take some meanwhile,
	// always from the front), drop a quarter of them, and put the rest back in order.
	q := w.spill[:0]
	for more := true; more; {
		select {
		case old := <-w.events:
			q = append(q, old)
		default:
			more = false
		}
	}
	q = append(q, e)
	if len(q) > queueLimit {
		for len(q) > queueLimit*3/4 {
			q = dropOldest(q)
		}
	}
	for i, old := range q {
		w.events <- old
		q[i] = nil
	}
	w.spill = q[:0]
}

// dropOldest takes out the first Down that an Up from the key follows, with that Up; failing
// that, the first event that is neither Down nor Up; failing that, the first Down with the Up
// that follows it.
func dropOldest(q []Event) []Event {
	for _, fromKeyOnly := range []bool{true, false} {
		for i := 0; i+1 < len(q); i++ {
			if _, down := q[i].(Down); down {
				if up, ok := q[i+1].(Up); ok && (up.FromKey || !fromKeyOnly) {
					return append(q[:i:i], q[i+2:]...)
				}
			}
		}
		if fromKeyOnly {
			for i, e := range q {
				switch e.(type) {
				case Down, Up:
				default:
					return append(q[:i:i], q[i+1:]...)
				}
			}
		}
	}
	return q[1:]
}
