// Windows parent for the ARM64 programs under arm64 Wine. CRT-free like them, since Debian has no
// C runtime for ARM64 Windows; so it is built for ARM64 only and kept to what those suites need.
//
// parent.exe run <exe> [<argument>...]
//     starts <exe> as a parent does (standard output and error pipes, no standard input, no
//     console window); reports "foreground=<ok|none|other> exit=<status|running> out=<hex> err=<hex>"
// parent.exe bench <runs> <window exe> <exe> <exe> [<exe> [<exe>]]
//     with the window program's window in the foreground, runs each <exe> in turn; reports
//     "foreground=<state> runs=N", then a line for each: its median time from start to end, and
//     the ratio of the first's to it
// Exits 0 when it could run the case, 1 when the harness itself failed (a message on stderr).
#include <windows.h>

#include "../e2e/parent.hpp"
#include "crt_free.hpp"

// No C runtime runs the global constructors, and none is needed: every global is constant-initialised
// (constinit says so). Nor are global destructors run, as the process ends with ExitProcess; the
// compiler's call that would register them is left with nothing to do.
extern "C" int atexit(void (*)()) { return 0; }

namespace {

constinit Text text;  // the report

[[noreturn]] void fail(const char* why) {
    parent_stop();
    Text t;
    t.add("parent: ").add(why).add("\n");
    write_handle(GetStdHandle(STD_ERROR_HANDLE), t.bytes, t.n);
    ExitProcess(1);
}

unsigned number_of(const wchar_t* s) {
    unsigned v = 0;
    for (; *s >= L'0' && *s <= L'9'; ++s) v = v * 10 + static_cast<unsigned>(*s - L'0');
    return v;
}

// "<exe>" followed by each argument after a blank: the child's whole command line.
WText command_line(const wchar_t* exe, wchar_t** args, int count) {
    WText line = quoted(exe);
    for (int i = 0; i < count; ++i) line.put(L' ').add(args[i]);
    return line;
}

// The window program, its top-level window made the foreground window.
constinit WindowProgram window;

HWND start_window(const wchar_t* exe) {
    switch (window.show(exe, command_line(exe, nullptr, 0), nullptr, 0, 30000)) {
        case Shown::ok:
            return window.hwnd;
        case Shown::not_started:
            fail("cannot start the window program");
        case Shown::no_window:
            fail("the window program showed no top-level window");
        case Shown::not_foreground:
            fail("the window did not become the foreground window");
    }
    fail("cannot start the window program");
}

struct Result {
    DWORD status = 0;
    bool hung = false;
    Child child;
};

// The run of one child to its end, both pipes read as it goes; one still running after 60 s
// (a slow emulator's worst, not a bound of the program's) is ended.
void run_child(const WText& cmd, const wchar_t* exe, Result& r) {
    r.child.end();
    if (r.child.start(exe, cmd, Handles::pipes, 0, nullptr, CREATE_NO_WINDOW)) fail("cannot start the program");
    r.hung = !r.child.exited_within(60000);
    r.child.end(INFINITE);
    r.status = r.child.status();
}

const char* foreground_state(HWND expected) {
    HWND h = GetForegroundWindow();
    if (!h) return "none";
    return h == expected ? "ok" : "other";
}

constinit Result result;

void run(Args& a, int i, Text& t) {
    if (i >= a.count) fail("run wants a program");
    const char* state = foreground_state(nullptr);
    const wchar_t* exe = a.word[i];
    run_child(command_line(exe, a.word + i + 1, a.count - i - 1), exe, result);
    t.add("foreground=");
    t.add(state);
    t.add(" exit=");
    if (result.hung)
        t.add("running");
    else
        t.number(result.status);
    t.add(" out=");
    t.hex(result.child.out.bytes, result.child.out.size());
    t.add(" err=");
    t.hex(result.child.err.bytes, result.child.err.size());
}

// Microseconds from CreateProcessW to the end of the wait, output pipes read to their ends.
unsigned long long timed_run_us(const wchar_t* exe, double tick_us) {
    const WText cmd = command_line(exe, nullptr, 0);
    LARGE_INTEGER a, b;
    QueryPerformanceCounter(&a);
    run_child(cmd, exe, result);
    QueryPerformanceCounter(&b);
    return static_cast<unsigned long long>(static_cast<double>(b.QuadPart - a.QuadPart) * tick_us + 0.5);
}

unsigned long long median(unsigned long long* v, unsigned n) {
    for (unsigned i = 1; i < n; ++i)
        for (unsigned j = i; j > 0 && v[j - 1] > v[j]; --j) {
            unsigned long long x = v[j];
            v[j] = v[j - 1];
            v[j - 1] = x;
        }
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

unsigned long long times[4][1000];

void ratio(Text& t, unsigned long long a, unsigned long long b) {
    unsigned long long r = b ? (a * 1000 + b / 2) / b : 0;
    t.number(r / 1000);
    t.put('.');
    t.put(static_cast<char>('0' + r / 100 % 10));
    t.put(static_cast<char>('0' + r / 10 % 10));
    t.put(static_cast<char>('0' + r % 10));
}

void bench(Args& a, int i, Text& t) {
    const int n = a.count - i - 2;
    if (n < 2 || n > 4) fail("bench wants <runs> <window exe> and 2 to 4 programs");
    unsigned runs = number_of(a.word[i]);
    if (runs < 1 || runs > 1000) fail("bench wants 1 to 1000 runs");
    HWND shown = start_window(a.word[i + 1]);
    wchar_t** exes = a.word + i + 2;
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    const double tick_us = 1e6 / static_cast<double>(f.QuadPart);
    for (int e = 0; e < n; ++e) timed_run_us(exes[e], tick_us);  // every image in the cache first
    for (unsigned k = 0; k < runs; ++k)
        for (int e = 0; e < n; ++e) times[e][k] = timed_run_us(exes[e], tick_us);
    t.add("foreground=");
    t.add(foreground_state(shown));
    window.end();
    t.add(" runs=");
    t.number(runs);
    unsigned long long first = median(times[0], runs);
    for (int e = 0; e < n; ++e) {
        unsigned long long m = e ? median(times[e], runs) : first;
        t.add("\nprogram=");
        t.number(static_cast<unsigned>(e));
        t.add(" median_us=");
        t.number(m);
        t.add(" first_to_this=");
        ratio(t, first, m);
    }
}

constinit Args args;

}  // namespace

extern "C" [[noreturn]] void mainCRTStartup() {
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    split(GetCommandLineW(), args);
    if (args.too_many) fail("too many arguments");
    if (args.count < 2) fail("usage: parent run|bench ...");
    const wchar_t* mode = args.word[1];
    if (same_wide(mode, L"run"))
        run(args, 2, text);
    else if (same_wide(mode, L"bench"))
        bench(args, 2, text);
    else
        fail("usage: parent run|bench ...");
    text.put('\n');
    if (text.overflowed) fail("report too long");
    write_handle(GetStdHandle(STD_OUTPUT_HANDLE), text.bytes, text.n);
    ExitProcess(0);
}
