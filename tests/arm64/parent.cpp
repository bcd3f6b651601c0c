// Windows parent for the ARM64 programs under arm64 Wine. CRT-free like them, since Debian has no
// C runtime for ARM64 Windows; so it is built for ARM64 only and kept to what those suites need.
//
// parent.exe run [--window <exe> [--close-window]] <exe> [<argument>...]
//     starts <exe> as a parent does (standard output and error pipes, no standard input, no
//     console window), with the window program's window in the foreground first or, with
//     --close-window, no foreground window left at all.
//     reports "foreground=<ok|none|other> exit=<status|running> out=<hex> err=<hex>"
// parent.exe bench <runs> <window exe> <exe> <exe> [<exe> [<exe>]]
//     with the window program's window in the foreground, runs each <exe> in turn; reports
//     "foreground=<state> runs=N", then a line for each: its median time from start to end, and
//     the ratio of the first's to it
// Exits 0 when it could run the case, 1 when the harness itself failed (a message on stderr).
#include <windows.h>

#include "crt_free.hpp"

namespace {

// Bytes collected for one report line; a case that overflows it is a harness failure.
struct Text {
    char bytes[8192];
    size_t n = 0;
    void add(const char* s) {
        while (*s) put(*s++);
    }
    void put(char c);
    void number(unsigned long long v) {
        char digits[24];
        int k = 0;
        do digits[k++] = static_cast<char>('0' + v % 10);
        while (v /= 10);
        while (k) put(digits[--k]);
    }
    void hex(const char* data, size_t size) {
        static const char d[] = "0123456789abcdef";
        for (size_t i = 0; i < size; ++i) {
            put(d[static_cast<unsigned char>(data[i]) >> 4]);
            put(d[static_cast<unsigned char>(data[i]) & 15]);
        }
    }
};

void write_all(HANDLE h, const char* s, size_t n) {
    DWORD done = 0;
    WriteFile(h, s, static_cast<DWORD>(n), &done, nullptr);
}

HANDLE window_process = nullptr;

[[noreturn]] void fail(const char* why) {
    if (window_process) TerminateProcess(window_process, 1);
    Text t;
    t.add("parent: ");
    t.add(why);
    t.add("\n");
    write_all(GetStdHandle(STD_ERROR_HANDLE), t.bytes, t.n);
    ExitProcess(1);
}

void Text::put(char c) {
    if (n == sizeof bytes) fail("report too long");
    bytes[n++] = c;
}

// Command-line words: blank-separated, a pair of double quotes keeps blanks in one word.
struct Args {
    wchar_t buf[32768];
    wchar_t* word[64];
    int count = 0;
};

void split(const wchar_t* line, Args& a) {
    wchar_t* out = a.buf;
    const wchar_t* end = a.buf + 32767;
    while (*line) {
        while (*line == L' ' || *line == L'\t') ++line;
        if (!*line) break;
        if (a.count == 64) fail("too many arguments");
        a.word[a.count++] = out;
        bool quoted = false;
        for (; *line && (quoted || (*line != L' ' && *line != L'\t')); ++line) {
            if (*line == L'"')
                quoted = !quoted;
            else if (out < end)
                *out++ = *line;
        }
        if (out < end) *out++ = 0;
    }
}

bool same(const wchar_t* a, const wchar_t* b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

unsigned number_of(const wchar_t* s) {
    unsigned v = 0;
    for (; *s >= L'0' && *s <= L'9'; ++s) v = v * 10 + static_cast<unsigned>(*s - L'0');
    return v;
}

// "<exe>" followed by each argument after a blank: the child's whole command line.
void command_line(wchar_t* out, size_t capacity, const wchar_t* exe, wchar_t** args, int count) {
    size_t n = 0;
    auto put = [&](wchar_t c) {
        if (n + 1 >= capacity) fail("command line too long");
        out[n++] = c;
    };
    put(L'"');
    for (const wchar_t* p = exe; *p; ++p) put(*p);
    put(L'"');
    for (int i = 0; i < count; ++i) {
        put(L' ');
        for (const wchar_t* p = args[i]; *p; ++p) put(*p);
    }
    out[n] = 0;
}

struct WindowSearch {
    DWORD pid;
    HWND found;
};

BOOL CALLBACK match_window(HWND h, LPARAM lp) {
    auto* s = reinterpret_cast<WindowSearch*>(lp);
    DWORD pid = 0;
    GetWindowThreadProcessId(h, &pid);
    if (pid == s->pid && IsWindowVisible(h) && !GetWindow(h, GW_OWNER)) {
        s->found = h;
        return FALSE;
    }
    return TRUE;
}

// Starts the window program and makes its top-level window the foreground window.
HWND start_window(const wchar_t* exe) {
    static wchar_t cmd[32768];
    command_line(cmd, 32768, exe, nullptr, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // Wine, busy under emulation, now and then refuses with ERROR_INTERNAL_ERROR; this is the
    // test's own window program, not the one under test, so it is tried again.
    DWORD error = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (CreateProcessW(exe, cmd, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
            error = 0;
            break;
        }
        error = GetLastError();
        if (error != ERROR_INTERNAL_ERROR) break;
        Sleep(500);
    }
    if (error) fail("cannot start the window program");
    CloseHandle(pi.hThread);
    window_process = pi.hProcess;
    WaitForInputIdle(pi.hProcess, 30000);
    WindowSearch s{pi.dwProcessId, nullptr};
    for (int i = 0; i < 600 && !s.found; ++i) {
        EnumWindows(match_window, reinterpret_cast<LPARAM>(&s));
        if (!s.found) Sleep(50);
    }
    if (!s.found) fail("the window program showed no top-level window");
    for (int i = 0; i < 300 && GetForegroundWindow() != s.found; ++i) {
        SetForegroundWindow(s.found);
        if (GetForegroundWindow() != s.found) Sleep(30);
    }
    if (GetForegroundWindow() != s.found) fail("the window did not become the foreground window");
    return s.found;
}

void end_window() {
    if (!window_process) return;
    TerminateProcess(window_process, 0);
    WaitForSingleObject(window_process, 30000);
    CloseHandle(window_process);
    window_process = nullptr;
}

struct Drain {
    HANDLE read;
    char bytes[4096];
    size_t n;
};

DWORD WINAPI drain(void* p) {
    auto* d = static_cast<Drain*>(p);
    DWORD got = 0;
    char buf[512];
    while (ReadFile(d->read, buf, sizeof buf, &got, nullptr) && got)
        for (DWORD i = 0; i < got && d->n < sizeof d->bytes; ++i) d->bytes[d->n++] = buf[i];
    return 0;
}

void make_pipe(HANDLE& read, HANDLE& write) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    if (!CreatePipe(&read, &write, &sa, 0)) fail("CreatePipe failed");
    SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
}

PROCESS_INFORMATION start_child(wchar_t* cmd, const wchar_t* exe, HANDLE out, HANDLE err) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(exe, cmd, nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
        fail("cannot start the program");
    CloseHandle(pi.hThread);
    return pi;
}

struct Result {
    DWORD status;
    bool hung;
    Drain out, err;
};

// The run of one child to its end, both pipes read as it goes; one still running after 60 s
// (a slow emulator's worst, not a bound of the program's) is ended.
void run_child(wchar_t* cmd, const wchar_t* exe, Result& r) {
    HANDLE out_w, err_w;
    r.out.n = r.err.n = 0;
    make_pipe(r.out.read, out_w);
    make_pipe(r.err.read, err_w);
    PROCESS_INFORMATION pi = start_child(cmd, exe, out_w, err_w);
    CloseHandle(out_w);
    CloseHandle(err_w);
    HANDLE drains[2] = {CreateThread(nullptr, 0, drain, &r.out, 0, nullptr),
                        CreateThread(nullptr, 0, drain, &r.err, 0, nullptr)};
    if (!drains[0] || !drains[1]) fail("cannot start the pipe readers");
    r.hung = WaitForSingleObject(pi.hProcess, 60000) == WAIT_TIMEOUT;
    if (r.hung) {
        TerminateProcess(pi.hProcess, 1);
        WaitForSingleObject(pi.hProcess, INFINITE);
    }
    WaitForMultipleObjects(2, drains, TRUE, INFINITE);
    CloseHandle(drains[0]);
    CloseHandle(drains[1]);
    CloseHandle(r.out.read);
    CloseHandle(r.err.read);
    GetExitCodeProcess(pi.hProcess, &r.status);
    CloseHandle(pi.hProcess);
}

const char* foreground_state(HWND expected) {
    HWND h = GetForegroundWindow();
    if (!h) return "none";
    return h == expected ? "ok" : "other";
}

Result result;
wchar_t child_cmd[32768];

void run(Args& a, int i, Text& t) {
    const wchar_t* window_exe = nullptr;
    bool close_window = false;
    for (; i < a.count && a.word[i][0] == L'-' && a.word[i][1] == L'-'; ++i) {
        if (same(a.word[i], L"--window") && i + 1 < a.count)
            window_exe = a.word[++i];
        else if (same(a.word[i], L"--close-window"))
            close_window = true;
        else
            fail("unknown option");
    }
    if (i >= a.count) fail("run wants a program");
    HWND expected = window_exe ? start_window(window_exe) : nullptr;
    if (close_window) {
        end_window();
        for (int k = 0; k < 300 && GetForegroundWindow(); ++k) Sleep(30);
        expected = nullptr;
    }
    const char* state = foreground_state(expected);
    const wchar_t* exe = a.word[i];
    command_line(child_cmd, 32768, exe, a.word + i + 1, a.count - i - 1);
    run_child(child_cmd, exe, result);
    end_window();
    t.add("foreground=");
    t.add(state);
    t.add(" exit=");
    if (result.hung)
        t.add("running");
    else
        t.number(result.status);
    t.add(" out=");
    t.hex(result.out.bytes, result.out.n);
    t.add(" err=");
    t.hex(result.err.bytes, result.err.n);
}

// Microseconds from CreateProcessW to the end of the wait, output pipes read to their ends.
unsigned long long timed_run_us(const wchar_t* exe, double tick_us) {
    command_line(child_cmd, 32768, exe, nullptr, 0);
    LARGE_INTEGER a, b;
    QueryPerformanceCounter(&a);
    run_child(child_cmd, exe, result);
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
    HWND window = start_window(a.word[i + 1]);
    wchar_t** exes = a.word + i + 2;
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    const double tick_us = 1e6 / static_cast<double>(f.QuadPart);
    for (int e = 0; e < n; ++e) timed_run_us(exes[e], tick_us);  // every image in the cache first
    for (unsigned k = 0; k < runs; ++k)
        for (int e = 0; e < n; ++e) times[e][k] = timed_run_us(exes[e], tick_us);
    t.add("foreground=");
    t.add(foreground_state(window));
    end_window();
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

Args args;
Text text;

}  // namespace

extern "C" [[noreturn]] void mainCRTStartup() {
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    split(GetCommandLineW(), args);
    if (args.count < 2) fail("usage: parent run|bench ...");
    const wchar_t* mode = args.word[1];
    if (same(mode, L"run"))
        run(args, 2, text);
    else if (same(mode, L"bench"))
        bench(args, 2, text);
    else
        fail("usage: parent run|bench ...");
    text.put('\n');
    write_all(GetStdHandle(STD_OUTPUT_HANDLE), text.bytes, text.n);
    ExitProcess(0);
}
