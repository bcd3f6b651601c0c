// Watch: the watcher's runs, its restarts, and its events queued for the reader.

package nativehelpers

import (
	"context"
	"strconv"
	"sync"
	"time"
)

// queueLimit is how many events wait for a reader before the oldest complete presses go.
const queueLimit = 4096

// Watcher watches one key with the watcher program. Its events come on Events(), in order, the
// last an End, after which the channel is closed.
//
// The watcher's own reading of the program's output never waits for the reader: events wait in
// memory for it. A reader more than 4096 events behind loses the oldest complete presses (a Down
// and the Up from the key that follows it) first, so what it gets still alternates; no Restart,
// UnexpectedOutput or End is dropped.
type Watcher struct {
	vk     int
	opts   options
	events chan Event
	done   chan struct{}

	mu       sync.Mutex
	queue    []Event
	wake     chan struct{}
	closed   bool // End is queued: nothing follows it
	sending  bool // the pump is handing an event over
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
	if goos() != "windows" {
		return nil, notOnWindows(watcherName, goos())
	}
	w := &Watcher{vk: vk, opts: collect(opts), events: make(chan Event), done: make(chan struct{}),
		wake: make(chan struct{}, 1), stopCh: make(chan struct{})}
	c, err := w.start()
	if err != nil {
		return nil, err
	}
	go w.pump()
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

func (w *Watcher) start() (*child, error) {
	path, err := programPath(watcherName, w.opts.program)
	if err != nil {
		return nil, err
	}
	c, err := spawn(watcherName, path, []string{strconv.Itoa(w.vk)})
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
	status, _ := c.wait(-1)
	whole := r.finish(c)
	mu.Lock()
	live = false
	mu.Unlock()
	stderr := c.drainStderr(stderrLimit)
	w.mu.Lock()
	w.child = nil
	w.mu.Unlock()
	if whole {
		c.close()
	}
	if w.isStopping() {
		return status, nil
	}
	return status, watcherError(status, stderr, w.vk)
}

// emit queues an event for the reader; it never waits for the reader.
func (w *Watcher) emit(e Event) {
	w.mu.Lock()
	if w.closed {
		w.mu.Unlock()
		return
	}
	_, end := e.(End)
	if end {
		w.closed = true
	}
	if !end && len(w.queue) == 0 && !w.sending {
		// A reader waiting already takes it straight away: no hand-over through the pump.
		select {
		case w.events <- e:
			w.mu.Unlock()
			return
		default:
		}
	}
	w.queue = append(w.queue, e)
	if len(w.queue) > queueLimit {
		w.queue = dropOldestPress(w.queue)
	}
	w.mu.Unlock()
	select {
	case w.wake <- struct{}{}:
	default:
	}
}

// dropOldestPress takes out the first Down that an Up from the key follows, with that Up.
func dropOldestPress(q []Event) []Event {
	for i := 0; i+1 < len(q); i++ {
		if _, down := q[i].(Down); down {
			if up, ok := q[i+1].(Up); ok && up.FromKey {
				return append(q[:i:i], q[i+2:]...)
			}
		}
	}
	return q
}

// pump hands the queued events to the channel, and closes it after the End.
func (w *Watcher) pump() {
	defer close(w.events)
	for {
		w.mu.Lock()
		if len(w.queue) == 0 {
			w.mu.Unlock()
			<-w.wake
			continue
		}
		e := w.queue[0]
		w.queue[0] = nil
		w.queue = w.queue[1:]
		// While it is handed over, emit queues behind it rather than overtake it.
		w.sending = true
		w.mu.Unlock()
		w.events <- e
		w.mu.Lock()
		w.sending = false
		w.mu.Unlock()
		if _, end := e.(End); end {
			return
		}
	}
}
