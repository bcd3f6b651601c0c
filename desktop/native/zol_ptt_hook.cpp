// zol_ptt_hook: watches one key and writes "DOWN" and "UP" lines as it goes down and up.
#include "key_watch.hpp"
#include "platform.hpp"

namespace watcher {

constexpr const char16_t* libraries[] = {u"user32.dll", u"winmm.dll"};
enum : size_t { GetAsyncKeyState_, timeBeginPeriod_ };
constexpr platform::Procedure procedures[] = {
    {0, "GetAsyncKeyState"},
    {1, "timeBeginPeriod"},
};

// Declared SHORT; the value is read from the low 16 bits of whatever register carries it.
using GetAsyncKeyState_fn = uintptr_t (*)(int32_t key);
using timeBeginPeriod_fn = uint32_t (*)(uint32_t period_ms);

constexpr int64_t pause_100ns = 60000;
constexpr size_t command_line_capacity = 32768;

// The command line as UTF-8, and its first two words.
struct Buffers {
    uint8_t line[command_line_capacity * utf::max_utf8_per_unit];
    uint8_t words[command_line_capacity * utf::max_utf8_per_unit];
    char16_t path[command_line_capacity];
};

template <platform::WatcherSystem Sys>
key_watch::KeyArgument read_key_argument(Sys& sys, Buffers& buffers) {
    const char16_t* line = sys.command_line();
    size_t n = 0;
    while (n < command_line_capacity && line[n]) ++n;
    size_t bytes = utf::utf16_to_utf8(line, n, buffers.line);
    key_watch::Word words[2];
    size_t count = key_watch::command_words(buffers.line, bytes, buffers.words, words, 2, [&] {
        uint32_t units = sys.module_path(buffers.path, command_line_capacity);
        if (units >= command_line_capacity) units = 0;
        size_t len = utf::utf16_to_utf8(buffers.path, units, buffers.line);
        return key_watch::Word{buffers.line, len};
    });
    return key_watch::parse_key_argument(words, count);
}

// A fixed 6 ms after each poll, on the monotonic clock, precise to well under a millisecond:
// a high-resolution waitable timer, or, where the system refuses one or will not set it, 1 ms
// timer resolution and whole-millisecond sleeps. Chosen at the first pause, so that nothing is
// open before the first poll.
template <platform::WatcherSystem Sys, class Procs>
class Pause {
public:
    Pause(Sys& sys, Procs& procs) : sys_(sys), procs_(procs) {}

    void operator()() {
        const int64_t begin = sys_.now();
        if (!chosen_) choose();
        for (;;) {
            const int64_t remaining = pause_100ns - elapsed_100ns(begin);
            if (remaining <= 0) return;
            // A timer that could not be set would never be signalled.
            if (timer_ && sys_.set_timer(timer_, -remaining)) {
                sys_.wait(timer_);
            } else {
                // At the default 15.6 ms tick a 6 ms sleep would last a whole tick.
                if (!resolution_raised_) {
                    resolution_raised_ = true;
                    procs_.template get<timeBeginPeriod_fn>(timeBeginPeriod_)(1);
                }
                sys_.sleep(uint32_t((remaining + 9999) / 10000));
            }
        }
    }

private:
    void choose() {
        chosen_ = true;
        ticks_per_second_ = sys_.ticks_per_second();
        if (ticks_per_second_ <= 0) ticks_per_second_ = 1;
        timer_ = sys_.create_high_resolution_timer();
    }

    int64_t elapsed_100ns(int64_t begin) {
        const int64_t ticks = sys_.now() - begin;
        return ticks / ticks_per_second_ * 10000000 + ticks % ticks_per_second_ * 10000000 / ticks_per_second_;
    }

    Sys& sys_;
    Procs& procs_;
    bool chosen_ = false;
    bool resolution_raised_ = false;
    void* timer_ = nullptr;
    int64_t ticks_per_second_ = 1;
};

template <platform::WatcherSystem Sys>
[[noreturn]] void run(Sys& sys, Buffers& buffers) {
    platform::Output<Sys> output(sys);
    const key_watch::KeyArgument key = read_key_argument(sys, buffers);
    if (key.exit_status) sys.exit_process(int(key.exit_status));

    using Procs = platform::Procedures<Sys, 2, 2>;
    Procs procs(sys, libraries, procedures);
    Pause<Sys, Procs> pause(sys, procs);
    key_watch::KeyChangeTracker tracker;
    char16_t console[8];
    for (;;) {
        const uintptr_t state = procs.template get<GetAsyncKeyState_fn>(GetAsyncKeyState_)(key.key_code);
        const key_watch::Report report = tracker.observe(key_watch::key_is_down(uint16_t(state)));
        output.write(report.data, report.size, console);
        pause();
    }
}

}  // namespace watcher

#ifndef HELPER_RUN_ONLY
#include "win32.hpp"

static watcher::Buffers buffers;

extern "C" [[noreturn]] void WinMainCRTStartup() {
    win32::quiet_errors();
    win32::Sys sys{u"zol_ptt_hook"};
    watcher::run(sys, buffers);
}
#endif
