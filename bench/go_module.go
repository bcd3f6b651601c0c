//go:build windows

// The Go module's cost under Wine, figures only, in one Windows Go program: the probe through the
// module against the fastest raw start of it in the same run (flags 0 or DETACHED_PROCESS, its
// pipes read to their end, or its process waited for and then its pipes drained), the same from
// the module's own written-out copy, which it checks by SHA-256 before every start, and the
// watcher's release latency through the module against a raw watcher's pipe on the same presses,
// in blocks taken in turn. DNH_DIST names the folder of the programs; DNH_BENCH_RUNS and
// DNH_BENCH_PRESSES how many of each (100 and 100).
package main

import (
	"bytes"
	"context"
	"fmt"
	"io"
	"os"
	"os/exec"
	"path/filepath"
	"sort"
	"strconv"
	"syscall"
	"time"
	"unsafe"

	"desktop-native-helpers.example/nativehelpers"
)

const vk = 65

var (
	sendInput   = syscall.NewLazyDLL("user32.dll").NewProc("SendInput")
	peekPipe    = syscall.NewLazyDLL("kernel32.dll").NewProc("PeekNamedPipe")
	detached    = uint32(0x00000008)
	probePath   string
	watcherPath string
)

func setting(name string, def int) int {
	if n, err := strconv.Atoi(os.Getenv(name)); err == nil && n > 0 {
		return n
	}
	return def
}

func ms(d time.Duration) float64 { return float64(d.Microseconds()) / 1000 }

// line prints the median, p95, max and mean of the samples; gives the median and the mean.
func line(label string, s []float64) (float64, float64) {
	sort.Float64s(s)
	at := func(q float64) float64 { return s[int(float64(len(s)-1)*q+0.5)] }
	sum := 0.0
	for _, v := range s {
		sum += v
	}
	mean := sum / float64(len(s))
	fmt.Printf("  %-56s median=%.2fms p95=%.2fms max=%.2fms mean=%.2fms\n", label, at(0.5), at(0.95), s[len(s)-1], mean)
	return at(0.5), mean
}

type keyInput struct {
	kind        uint32
	_           uint32
	vk, scan    uint16
	flags, time uint32
	extra       uintptr
	_           [8]byte
}

func key(up bool) {
	in := keyInput{kind: 1, vk: vk}
	if up {
		in.flags = 2
	}
	sendInput.Call(1, uintptr(unsafe.Pointer(&in)), unsafe.Sizeof(in))
}

// drain takes what the pipe holds now, never waiting for more.
func drain(f *os.File) []byte {
	var got []byte
	buf := make([]byte, 4096)
	for {
		var n uint32
		if ok, _, _ := peekPipe.Call(f.Fd(), 0, 0, 0, uintptr(unsafe.Pointer(&n)), 0); ok == 0 || n == 0 {
			return got
		}
		k, err := f.Read(buf[:min(int(n), len(buf))])
		got = append(got, buf[:k]...)
		if err != nil {
			return got
		}
	}
}

// raw starts the probe with os/exec and the flags given; read: its pipes read to their end, or
// else its process waited for and its pipes drained.
func raw(flags uint32, read bool) error {
	cmd := exec.Command(probePath)
	cmd.SysProcAttr = &syscall.SysProcAttr{CreationFlags: flags}
	outR, outW, _ := os.Pipe()
	errR, errW, _ := os.Pipe()
	cmd.Stdout, cmd.Stderr = outW, errW
	if err := cmd.Start(); err != nil {
		return err
	}
	outW.Close()
	errW.Close()
	defer outR.Close()
	defer errR.Close()
	if read {
		io.ReadAll(outR)
		io.ReadAll(errR)
		return cmd.Wait()
	}
	err := cmd.Wait()
	drain(errR)
	drain(outR)
	return err
}

func main() {
	dist := os.Getenv("DNH_DIST")
	probePath, watcherPath = filepath.Join(dist, "tarvel_foreground.exe"), filepath.Join(dist, "zol_ptt_hook.exe")
	runs, presses := setting("DNH_BENCH_RUNS", 100), setting("DNH_BENCH_PRESSES", 100)
	kinds := []struct {
		label string
		flags uint32
		read  bool
	}{
		{"flags 0, pipes read to their end:", 0, true},
		{"flags 0, waited for, then drained:", 0, false},
		{"DETACHED_PROCESS, pipes read to their end:", detached, true},
		{"DETACHED_PROCESS, waited for, then drained:", detached, false},
	}
	fmt.Printf("probe run: call to answer, %d runs of each, in turn (the order rotating), after one warm-up round\n", runs)
	through, cached := []float64{}, []float64{}
	direct := make([][]float64, len(kinds))
	ctx := context.Background()
	for i := 0; i <= runs; i++ {
		for k := 0; k <= len(kinds)+1; k++ {
			which := (i + k) % (len(kinds) + 2)
			t := time.Now()
			var err error
			switch which {
			case len(kinds):
				_, err = nativehelpers.Foreground(ctx, nativehelpers.WithProgram(probePath))
			case len(kinds) + 1:
				_, err = nativehelpers.Foreground(ctx)
			default:
				err = raw(kinds[which].flags, kinds[which].read)
			}
			took := ms(time.Since(t))
			if err != nil {
				fmt.Printf("  run failed: %v\n", err)
				return
			}
			if i == 0 {
				continue
			}
			switch which {
			case len(kinds):
				through = append(through, took)
			case len(kinds) + 1:
				cached = append(cached, took)
			default:
				direct[which] = append(direct[which], took)
			}
		}
	}
	m50, mmean := line("through the module (suspended, job, resumed):", through)
	c50, cmean := line("the same from its own copy, SHA-256 checked each start:", cached)
	best, b50, bmean := 0, 0.0, 0.0
	for k, s := range direct {
		p50, mean := line("directly, "+kinds[k].label, s)
		if k == 0 || p50 < b50 {
			best, b50, bmean = k, p50, mean
		}
	}
	fmt.Printf("  baseline: the fastest raw start of this run by median, %s\n", kinds[best].label[:len(kinds[best].label)-1])
	fmt.Printf("  ratio module/baseline: %.3f (medians), %.3f (means)\n", m50/b50, mmean/bmean)
	fmt.Printf("  ratio module from its own copy/baseline: %.3f (medians), %.3f (means)\n", c50/b50, cmean/bmean)

	const block = 10
	fmt.Println()
	fmt.Printf("release latency: SendInput of the key-up until the app has the up, %d presses of key %d each,\n", presses, vk)
	fmt.Println("holds 60-140 ms and gaps 60-120 ms, varied so releases fall at every point of the poll cycle;")
	fmt.Printf("in blocks of %d presses, each block pressed the same way for a watcher through the module and then\n", block)
	fmt.Println("for a raw one, or the other way round (one watcher at a time, so neither takes the other's core)")
	var viaModule, viaRaw []float64
	for b := 0; b*block < presses; b++ {
		n := min(block, presses-b*block)
		seed := uint32(12345 + b)
		for _, kind := range []int{b % 2, 1 - b%2} {
			var got []float64
			var err error
			if kind == 0 {
				got, err = moduleLatency(n, seed)
				viaModule = append(viaModule, got...)
			} else {
				got, err = rawLatency(n, seed)
				viaRaw = append(viaRaw, got...)
			}
			if err != nil {
				fmt.Printf("  %v\n", err)
				return
			}
		}
	}
	w50, wmean := line("through the module (Up from the channel):", viaModule)
	r50, rmean := line(`the raw pipe (the read that brought "UP"):`, viaRaw)
	fmt.Printf("  ratio module/raw: %.3f (medians), %.3f (means)\n", w50/r50, wmean/rmean)
}

// pace gives the holds and gaps of bench/ptt_latency.sh's parent, from the same generator.
type pace uint32

func (p *pace) next(r uint32) time.Duration {
	*p = pace(uint32(*p)*1103515245 + 12345)
	return time.Duration((uint32(*p)>>16)%r) * time.Millisecond
}

// pressAndTime presses the key n times after one press for warming up; report(down) waits for
// the watcher's down or up and gives when it came. The release latencies.
func pressAndTime(n int, seed uint32, report func(down bool) (time.Time, error)) ([]float64, error) {
	p := pace(seed)
	var samples []float64
	for i := 0; i <= n; i++ {
		hold, gap := 60*time.Millisecond+p.next(81), 60*time.Millisecond+p.next(61)
		downAt := time.Now()
		key(false)
		if _, err := report(true); err != nil {
			key(true)
			return nil, err
		}
		if held := time.Since(downAt); held < hold {
			time.Sleep(hold - held)
		}
		sent := time.Now()
		key(true)
		at, err := report(false)
		if err != nil {
			return nil, err
		}
		if i > 0 {
			samples = append(samples, ms(at.Sub(sent)))
		}
		time.Sleep(gap)
	}
	return samples, nil
}

func moduleLatency(n int, seed uint32) ([]float64, error) {
	w, err := nativehelpers.Watch(context.Background(), vk, nativehelpers.WithProgram(watcherPath))
	if err != nil {
		return nil, err
	}
	defer w.Stop()
	return pressAndTime(n, seed, func(down bool) (time.Time, error) {
		select {
		case e := <-w.Events():
			switch e.(type) {
			case nativehelpers.Down:
				if down {
					return time.Now(), nil
				}
			case nativehelpers.Up:
				if !down {
					return time.Now(), nil
				}
			}
			return time.Time{}, fmt.Errorf("through the module: got %#v", e)
		case <-time.After(5 * time.Second):
			return time.Time{}, fmt.Errorf("through the module: no event in 5 s")
		}
	})
}

func rawLatency(n int, seed uint32) ([]float64, error) {
	cmd := exec.Command(watcherPath, strconv.Itoa(vk))
	out, err := cmd.StdoutPipe()
	if err != nil {
		return nil, err
	}
	if err := cmd.Start(); err != nil {
		return nil, err
	}
	defer cmd.Wait()
	defer cmd.Process.Kill()
	var pending []byte
	buf := make([]byte, 64)
	return pressAndTime(n, seed, func(down bool) (time.Time, error) {
		for !bytes.HasSuffix(pending, []byte("\n")) {
			k, err := out.Read(buf)
			if err != nil {
				return time.Time{}, fmt.Errorf("raw pipe: %v", err)
			}
			pending = append(pending, buf[:k]...)
		}
		at := time.Now()
		got := string(pending)
		pending = nil
		if (down && got != "DOWN\n") || (!down && got != "UP\n") {
			return time.Time{}, fmt.Errorf("raw pipe: read %q", got)
		}
		return at, nil
	})
}
