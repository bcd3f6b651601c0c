// pause_period_win: times the key watcher's own 6 ms pause, and its whole poll cycle, on the real system; built exactly
// as the watcher is.
//
// pause_period_win.exe [count]   (default 1000; further text ignored)
// Prints, for `count` pauses alone and then `count` cycles of GetAsyncKeyState plus the pause
// (poll to poll, as the watcher runs them): mean, standard deviation, min, p50, p99 and max.
#define HELPER_RUN_ONLY
#include "zol_ptt_hook.cpp"
#include "win32.hpp"

namespace {

constexpr size_t max_count = 20000;
int64_t samples_ns[max_count];

struct Line {
    char text[256];
    size_t n = 0;
    void put(const char* s) {
        while (*s && n < sizeof text) text[n++] = *s++;
    }
    void put_uint(uint64_t v) {
        char digits[20];
        size_t k = 0;
        do digits[k++] = char('0' + v % 10);
        while (v /= 10);
        while (k && n < sizeof text) text[n++] = digits[--k];
    }
    // Nanoseconds as milliseconds with three decimals.
    void put_ms(int64_t ns) {
        if (ns < 0) {
            put("-");
            ns = -ns;
        }
        const uint64_t us = (uint64_t(ns) + 500) / 1000;
        put_uint(us / 1000);
        put(".");
        const uint64_t frac = us % 1000;
        if (frac < 100) put("0");
        if (frac < 10) put("0");
        put_uint(frac);
    }
};

void say(Line& line) {
    line.put("\n");
    DWORD done;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line.text, DWORD(line.n), &done, nullptr);
}

double square_root(double v) {
    if (v <= 0) return 0;
    double x = v > 1 ? v : 1;
    for (int i = 0; i < 100; ++i) x = (x + v / x) / 2;
    return x;
}

void sort(int64_t* v, size_t n) {
    for (size_t i = 1; i < n; ++i) {
        int64_t x = v[i];
        size_t j = i;
        for (; j && v[j - 1] > x; --j) v[j] = v[j - 1];
        v[j] = x;
    }
}

void report(const char* what, int64_t* v, size_t n) {
    int64_t sum = 0;
    for (size_t i = 0; i < n; ++i) sum += v[i];
    const double mean = double(sum) / double(n);
    double squares = 0;
    for (size_t i = 0; i < n; ++i) squares += (double(v[i]) - mean) * (double(v[i]) - mean);
    sort(v, n);
    Line line;
    line.put(what);
    line.put(" n=");
    line.put_uint(n);
    line.put(" mean_ms=");
    line.put_ms(int64_t(mean));
    line.put(" stdev_ms=");
    line.put_ms(int64_t(square_root(squares / double(n))));
    line.put(" min_ms=");
    line.put_ms(v[0]);
    line.put(" p50_ms=");
    line.put_ms(v[(n - 1) / 2]);
    line.put(" p99_ms=");
    line.put_ms(v[(n * 99 + 99) / 100 - 1]);
    line.put(" max_ms=");
    line.put_ms(v[n - 1]);
    say(line);
}

size_t count_argument(const char16_t* line) {
    size_t i = 0;
    bool quoted = false;
    for (; line[i] && (quoted || line[i] != u' '); ++i)
        if (line[i] == u'"') quoted = !quoted;
    while (line[i] == u' ') ++i;
    uint64_t v = 0;
    for (; line[i] >= u'0' && line[i] <= u'9' && v < max_count; ++i) v = v * 10 + (line[i] - u'0');
    return v == 0 ? 1000 : v > max_count ? max_count : size_t(v);
}

}  // namespace

extern "C" [[noreturn]] void mainCRTStartup() {
    win32::quiet_errors();
    win32::Sys sys{u"pause_period_win"};
    const size_t count = count_argument(sys.command_line());
    const int64_t frequency = sys.ticks_per_second();
    auto ns = [frequency](int64_t ticks) {
        return ticks / frequency * 1000000000 + ticks % frequency * 1000000000 / frequency;
    };

    Line line;
    void* probe = sys.create_high_resolution_timer();
    line.put(probe ? "timer=high-resolution-waitable" : "timer=fallback-whole-ms-sleeps");
    line.put(" qpc_hz=");
    line.put_uint(uint64_t(frequency));
    say(line);
    if (probe) CloseHandle(probe);

    using Procs = platform::Procedures<win32::Sys, 2, 2>;
    Procs procs(sys, watcher::libraries, watcher::procedures);
    watcher::Pause<win32::Sys, Procs> pause(sys, procs);
    pause();  // the first pause makes its choice of timer; not timed

    for (size_t i = 0; i < count; ++i) {
        const int64_t begin = sys.now();
        pause();
        samples_ns[i] = ns(sys.now() - begin);
    }
    report("pause", samples_ns, count);

    auto poll = procs.get<watcher::GetAsyncKeyState_fn>(watcher::GetAsyncKeyState_);
    volatile uintptr_t sink = poll(65);
    int64_t last = sys.now();
    for (size_t i = 0; i < count; ++i) {
        sink = sink + poll(65);
        pause();
        const int64_t t = sys.now();
        samples_ns[i] = ns(t - last);
        last = t;
    }
    report("cycle", samples_ns, count);
    sys.exit_process(0);
}
