// Windows parent for the key watcher: starts it from a raw command line with its output on a pipe, injects key and mouse input with SendInput and reports what came back.
//
// ptt_parent.exe status     <exe> <cmdline-hex>
// ptt_parent.exe presses    <exe> <cmdline-hex> <vk> <count> <hold_ms> <gap_ms>
// ptt_parent.exe held       <exe> <cmdline-hex> <vk>
// ptt_parent.exe nostdout   <exe> <cmdline-hex> <vk> <count>
// ptt_parent.exe closedpipe <exe> <cmdline-hex> <vk> <count>
// ptt_parent.exe latency    <exe> <cmdline-hex> <vk> <count>
// ptt_parent.exe idle       <exe> <cmdline-hex> <seconds>
// ptt_parent.exe demo       <exe> <cmdline-hex> <vk> <count>
//
// <cmdline-hex> is the child's whole command line as hex UTF-8, passed to CreateProcessW as it is,
// except that each "{exe}" in it becomes the full Windows path of <exe>; hex, so that no quoting
// on the way into this program can change it. Each subcommand prints its report on standard
// output (idle and demo as the run goes); the parent exits 0 when it could run the case, 1 when
// the harness itself failed (message on stderr).
// user32.dll is loaded only by the subcommands that inject input, so `status` also runs where
// WINEDLLOVERRIDES has taken user32.dll away.
#define PSAPI_VERSION 2  // the K32 module procedures of kernel32, no psapi.dll
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

void write_handle(HANDLE h, const std::string& text) {
    DWORD done = 0;
    WriteFile(h, text.data(), DWORD(text.size()), &done, nullptr);
}

void release_held_input();

[[noreturn]] void fail(const std::string& why) {
    release_held_input();
    write_handle(GetStdHandle(STD_ERROR_HANDLE), "ptt_parent: " + why + "\n");
    ExitProcess(1);
}

void say(const std::string& line) { write_handle(GetStdHandle(STD_OUTPUT_HANDLE), line + "\n"); }

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : bytes) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

std::string unhex(const std::wstring& text) {
    auto nibble = [](wchar_t c) -> int {
        if (c >= L'0' && c <= L'9') return c - L'0';
        if (c >= L'a' && c <= L'f') return c - L'a' + 10;
        if (c >= L'A' && c <= L'F') return c - L'A' + 10;
        fail("bad hex digit in the command line argument");
    };
    if (text.size() % 2) fail("odd hex command line argument");
    std::string bytes;
    for (size_t i = 0; i < text.size(); i += 2) bytes += char(nibble(text[i]) << 4 | nibble(text[i + 1]));
    return bytes;
}

std::wstring from_utf8(const std::string& s) {
    if (s.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), int(s.size()), nullptr, 0);
    if (n <= 0) fail("the command line is not valid UTF-8");
    std::wstring w(size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), int(s.size()), w.data(), n);
    return w;
}

std::string to_utf8(const std::wstring& w) {
    if (w.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

long number(const wchar_t* text) {
    wchar_t* end = nullptr;
    long v = wcstol(text, &end, 10);
    if (!*text || *end) fail("not a number: " + to_utf8(text));
    return v;
}

double ms_since(LARGE_INTEGER from, LARGE_INTEGER to) {
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    return double(to.QuadPart - from.QuadPart) * 1000.0 / double(frequency.QuadPart);
}

LARGE_INTEGER now() {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t;
}

// --- input, through a user32.dll loaded on first use ---

using SendInput_fn = UINT(WINAPI*)(UINT, INPUT*, int);
int held_vk = 0;

SendInput_fn send_input_procedure() {
    static SendInput_fn send = [] {
        HMODULE user32 = LoadLibraryW(L"user32.dll");
        if (!user32) fail("cannot load user32.dll");
        auto p = reinterpret_cast<SendInput_fn>(reinterpret_cast<void*>(GetProcAddress(user32, "SendInput")));
        if (!p) fail("no SendInput in user32.dll");
        return p;
    }();
    return send;
}

// Codes 1, 2, 4, 5 and 6 are mouse buttons, made as mouse input; every other code is a key.
void inject(int vk, bool down) {
    INPUT in{};
    if (vk == VK_LBUTTON || vk == VK_RBUTTON || vk == VK_MBUTTON || vk == VK_XBUTTON1 || vk == VK_XBUTTON2) {
        in.type = INPUT_MOUSE;
        switch (vk) {
        case VK_LBUTTON: in.mi.dwFlags = down ? MOUSEEVENTF_LEFTDOWN : MOUSEEVENTF_LEFTUP; break;
        case VK_RBUTTON: in.mi.dwFlags = down ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_RIGHTUP; break;
        case VK_MBUTTON: in.mi.dwFlags = down ? MOUSEEVENTF_MIDDLEDOWN : MOUSEEVENTF_MIDDLEUP; break;
        default:
            in.mi.dwFlags = down ? MOUSEEVENTF_XDOWN : MOUSEEVENTF_XUP;
            in.mi.mouseData = vk == VK_XBUTTON1 ? XBUTTON1 : XBUTTON2;
        }
    } else {
        in.type = INPUT_KEYBOARD;
        in.ki.wVk = WORD(vk);
        in.ki.dwFlags = down ? 0 : KEYEVENTF_KEYUP;
    }
    if (send_input_procedure()(1, &in, sizeof in) != 1) fail("SendInput refused the input");
    held_vk = down ? vk : 0;
}

// The key state lives in the Wine server beyond this process: never leave a key down.
void release_held_input() {
    const int vk = held_vk;
    held_vk = 0;  // a refused release must not come back here through fail()
    if (vk) inject(vk, false);
}

// --- the child ---

// Everything the child wrote on its standard output, with the time each read came back.
struct Reader {
    HANDLE pipe = nullptr;
    HANDLE changed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    CRITICAL_SECTION lock;
    std::string bytes;
    std::vector<std::pair<size_t, LARGE_INTEGER>> arrivals;  // bytes so far, when they came

    Reader() { InitializeCriticalSection(&lock); }

    static DWORD WINAPI run(void* p) {
        auto* self = static_cast<Reader*>(p);
        char buffer[4096];
        DWORD got = 0;
        while (ReadFile(self->pipe, buffer, sizeof buffer, &got, nullptr) && got) {
            LARGE_INTEGER t = now();
            EnterCriticalSection(&self->lock);
            self->bytes.append(buffer, got);
            self->arrivals.push_back({self->bytes.size(), t});
            LeaveCriticalSection(&self->lock);
            SetEvent(self->changed);
        }
        SetEvent(self->changed);
        return 0;
    }

    std::string snapshot() {
        EnterCriticalSection(&lock);
        std::string s = bytes;
        LeaveCriticalSection(&lock);
        return s;
    }

    // Waits until the output is at least `size` bytes long; gives when that read came back.
    bool wait_for_size(size_t size, DWORD timeout_ms, LARGE_INTEGER* when = nullptr) {
        const ULONGLONG deadline = GetTickCount64() + timeout_ms;
        for (;;) {
            EnterCriticalSection(&lock);
            bool done = bytes.size() >= size;
            if (done && when)
                for (auto& a : arrivals)
                    if (a.first >= size) {
                        *when = a.second;
                        break;
                    }
            LeaveCriticalSection(&lock);
            if (done) return true;
            ULONGLONG t = GetTickCount64();
            if (t >= deadline) return false;
            WaitForSingleObject(changed, DWORD(deadline - t));
        }
    }
};

void make_pipe(HANDLE& read, HANDLE& write) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    if (!CreatePipe(&read, &write, &sa, 0)) fail("CreatePipe failed");
    SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
}

// The watcher never ends by itself: should this program be killed, the job takes the watcher with it.
HANDLE job() {
    static HANDLE job = [] {
        HANDLE j = CreateJobObjectW(nullptr, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(j, JobObjectExtendedLimitInformation, &limits, sizeof limits);
        return j;
    }();
    return job;
}

// pipes: output and error read by threads of ours; pipes_unread: nothing reads the output until
// read_now(), so that it can be closed with no read pending on it; none: no standard handles.
enum class Handles { pipes, pipes_unread, none };

class Child {
public:
    // `line` goes to CreateProcessW unchanged, after "{exe}" is replaced by the program's full path.
    Child(const std::wstring& exe, const std::wstring& line_with_placeholder, Handles handles) {
        wchar_t full[MAX_PATH];
        DWORD n = GetFullPathNameW(exe.c_str(), MAX_PATH, full, nullptr);
        if (n == 0 || n >= MAX_PATH) fail("bad program path");
        std::wstring line = line_with_placeholder;
        for (size_t at; (at = line.find(L"{exe}")) != std::wstring::npos;) line.replace(at, 5, full);
        std::vector<wchar_t> writable(line.begin(), line.end());
        writable.push_back(L'\0');

        STARTUPINFOW si{};
        si.cb = sizeof si;
        HANDLE out_w = nullptr, err_w = nullptr;
        BOOL inherit = FALSE;
        HANDLE saved[3] = {};
        const DWORD which[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
        if (handles != Handles::none) {
            make_pipe(out_.pipe, out_w);
            make_pipe(err_.pipe, err_w);
            si.dwFlags = STARTF_USESTDHANDLES;
            si.hStdOutput = out_w;
            si.hStdError = err_w;
            inherit = TRUE;
        } else {
            // Without STARTF_USESTDHANDLES a GUI child gets copies of our own standard handles.
            for (int i = 0; i < 3; ++i) {
                saved[i] = GetStdHandle(which[i]);
                SetStdHandle(which[i], nullptr);
            }
        }
        BOOL ok = CreateProcessW(full, writable.data(), nullptr, nullptr, inherit, CREATE_SUSPENDED, nullptr,
                                 nullptr, &si, &pi_);
        DWORD error = GetLastError();
        if (handles == Handles::none)
            for (int i = 0; i < 3; ++i) SetStdHandle(which[i], saved[i]);
        if (!ok) fail("cannot start " + to_utf8(full) + ", error " + std::to_string(error));
        AssignProcessToJobObject(job(), pi_.hProcess);
        ResumeThread(pi_.hThread);
        if (handles != Handles::none) {
            CloseHandle(out_w);
            CloseHandle(err_w);
            if (handles == Handles::pipes) out_thread_ = CreateThread(nullptr, 0, Reader::run, &out_, 0, nullptr);
            err_thread_ = CreateThread(nullptr, 0, Reader::run, &err_, 0, nullptr);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        end();
        CloseHandle(pi_.hThread);
        CloseHandle(pi_.hProcess);
    }

    bool exited_within(DWORD ms) { return WaitForSingleObject(pi_.hProcess, ms) == WAIT_OBJECT_0; }
    DWORD exit_status() {
        DWORD status = 0;
        GetExitCodeProcess(pi_.hProcess, &status);
        return status;
    }
    HANDLE process() const { return pi_.hProcess; }

    // user32.dll comes with the first poll, so its arrival tells that the watcher is watching.
    bool wait_until_watching(DWORD timeout_ms) {
        const ULONGLONG deadline = GetTickCount64() + timeout_ms;
        while (GetTickCount64() < deadline) {
            if (exited_within(0)) return false;
            HMODULE modules[256];
            DWORD needed = 0;
            if (K32EnumProcessModules(pi_.hProcess, modules, sizeof modules, &needed)) {
                for (DWORD i = 0; i < needed / sizeof(HMODULE) && i < 256; ++i) {
                    wchar_t name[MAX_PATH];
                    if (K32GetModuleBaseNameW(pi_.hProcess, modules[i], name, MAX_PATH) &&
                        lstrcmpiW(name, L"user32.dll") == 0) {
                        Sleep(50);  // its start-up in the watcher, the look-up and the first call
                        return true;
                    }
                }
            }
            Sleep(5);
        }
        return false;
    }

    // Ends the child and waits for every byte it wrote.
    void end() {
        if (ended_) return;
        ended_ = true;
        if (!exited_within(0)) TerminateProcess(pi_.hProcess, 0);
        WaitForSingleObject(pi_.hProcess, 10000);
        for (HANDLE* t : {&out_thread_, &err_thread_}) {
            if (!*t) continue;
            WaitForSingleObject(*t, 10000);
            CloseHandle(*t);
            *t = nullptr;
        }
        if (out_.pipe) CloseHandle(out_.pipe);
        out_.pipe = nullptr;
        if (err_.pipe) CloseHandle(err_.pipe);
        err_.pipe = nullptr;
    }

    // With pipes_unread: reads what has come, waiting up to timeout_ms for `size` bytes in all.
    std::string read_now(size_t size, DWORD timeout_ms) {
        const ULONGLONG deadline = GetTickCount64() + timeout_ms;
        for (;;) {
            DWORD available = 0;
            if (!PeekNamedPipe(out_.pipe, nullptr, 0, nullptr, &available, nullptr)) available = 0;
            if (available >= size || GetTickCount64() >= deadline) {
                std::string bytes(available, '\0');
                DWORD got = 0;
                if (available && !ReadFile(out_.pipe, bytes.data(), available, &got, nullptr)) got = 0;
                bytes.resize(got);
                return bytes;
            }
            Sleep(5);
        }
    }

    // Our end of the standard output pipe goes away; the child's writes fail from now on.
    void close_output() {
        if (!out_.pipe) return;
        CloseHandle(out_.pipe);
        out_.pipe = nullptr;
    }

    Reader& out() { return out_; }
    Reader& err() { return err_; }

private:
    PROCESS_INFORMATION pi_{};
    Reader out_, err_;
    HANDLE out_thread_ = nullptr, err_thread_ = nullptr;
    bool ended_ = false;
};

std::wstring command_line_of(const wchar_t* hex_text) { return from_utf8(unhex(hex_text)); }

void start_watching(Child& child) {
    if (!child.wait_until_watching(20000)) {
        std::string why = child.exited_within(0) ? "the watcher ended with status " + std::to_string(child.exit_status())
                                                  : "the watcher never made its first poll";
        fail(why + "; it wrote " + hex(child.out().snapshot()));
    }
}

void press(int vk, DWORD hold_ms, DWORD gap_ms) {
    inject(vk, true);
    Sleep(hold_ms);
    inject(vk, false);
    Sleep(gap_ms);
}

// --- subcommands ---

// "exit=<status>", or "running" when it is watching and still runs a second later; then what
// it wrote. Waiting for the first poll, not a fixed time, keeps a slow start from passing for a run.
int status(const std::wstring& exe, const std::wstring& line) {
    Child child(exe, line, Handles::pipes);
    std::string state;
    if (child.wait_until_watching(20000) && !child.exited_within(1000))
        state = "running";
    else if (child.exited_within(10000))
        state = "exit=" + std::to_string(child.exit_status());
    else
        state = "alive-but-never-polled";
    child.end();
    say(state + " out=" + hex(child.out().snapshot()) + " err=" + hex(child.err().snapshot()));
    return 0;
}

int presses(const std::wstring& exe, const std::wstring& line, int vk, int count, DWORD hold, DWORD gap) {
    Child child(exe, line, Handles::pipes);
    start_watching(child);
    for (int i = 0; i < count; ++i) press(vk, hold, gap);
    bool alive = !child.exited_within(0);
    child.end();
    say(std::string(alive ? "running" : "ended") + " out=" + hex(child.out().snapshot()));
    return 0;
}

// The key goes down before the watcher starts and stays down until its DOWN has come.
int held(const std::wstring& exe, const std::wstring& line, int vk) {
    inject(vk, true);
    Sleep(100);
    Child child(exe, line, Handles::pipes);
    bool down_seen = child.out().wait_for_size(5, 20000);
    std::string while_held = child.out().snapshot();
    inject(vk, false);
    if (down_seen) child.out().wait_for_size(8, 2000);
    Sleep(100);
    std::string after = child.out().snapshot().substr(while_held.size());
    child.end();
    say("held=" + hex(while_held) + " released=" + hex(after));
    return 0;
}

// Started with no standard handles at all; still watching after the presses. Anything the watcher
// wrote to a handle it should not have would show up in this program's own output.
int nostdout(const std::wstring& exe, const std::wstring& line, int vk, int count) {
    Child child(exe, line, Handles::none);
    start_watching(child);
    for (int i = 0; i < count; ++i) press(vk, 90, 90);
    bool alive = !child.exited_within(200);
    child.end();
    say(alive ? "running" : "ended status=" + std::to_string(child.exit_status()));
    return 0;
}

// One press read through the pipe, then our read end closed and more presses.
int closedpipe(const std::wstring& exe, const std::wstring& line, int vk, int count) {
    Child child(exe, line, Handles::pipes_unread);
    start_watching(child);
    press(vk, 90, 90);
    std::string before = child.read_now(8, 2000);
    child.close_output();
    for (int i = 0; i < count; ++i) press(vk, 90, 90);
    bool alive = !child.exited_within(200);
    child.end();
    say("before=" + hex(before) + (alive ? " running" : " ended status=" + std::to_string(child.exit_status())));
    return 0;
}

double percentile(const std::vector<double>& sorted, double q) {
    size_t rank = size_t(std::ceil(q * double(sorted.size())));
    return sorted[std::min(sorted.size(), std::max<size_t>(rank, 1)) - 1];
}

std::string fixed(double v, int decimals = 2) {
    long long scale = 1;
    for (int i = 0; i < decimals; ++i) scale *= 10;
    long long r = std::llround(v * double(scale));
    std::string s = (r < 0 ? "-" : "") + std::to_string((r < 0 ? -r : r) / scale);
    if (decimals == 0) return s;
    std::string frac = std::to_string((r < 0 ? -r : r) % scale);
    return s + "." + std::string(size_t(decimals) - frac.size(), '0') + frac;
}

// Release latency: from just before SendInput of the key-up to the read that brought "UP".
int latency(const std::wstring& exe, const std::wstring& line, int vk, int count) {
    Child child(exe, line, Handles::pipes);
    start_watching(child);
    uint32_t seed = 12345;
    auto next = [&seed](uint32_t range) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % range;
    };
    std::vector<double> up_ms;
    size_t expected = 0;
    for (int i = 0; i < count; ++i) {
        const DWORD hold = 60 + next(81), gap = 60 + next(61);
        LARGE_INTEGER down_at = now();
        inject(vk, true);
        // Wine may keep reporting a key up for up to 50 ms after it went down.
        if (!child.out().wait_for_size(expected + 5, 5000)) fail("no DOWN for press " + std::to_string(i));
        expected += 5;
        double held_ms = ms_since(down_at, now());
        if (held_ms < hold) Sleep(DWORD(hold - held_ms));
        LARGE_INTEGER sent = now(), arrived;
        inject(vk, false);
        if (!child.out().wait_for_size(expected + 3, 5000, &arrived)) fail("no UP for press " + std::to_string(i));
        expected += 3;
        up_ms.push_back(ms_since(sent, arrived));
        Sleep(gap);
    }
    bool exact = child.out().snapshot().size() == expected;
    child.end();
    std::string out = child.out().snapshot();
    for (size_t i = 0; i < out.size(); i += 8)
        if (out.compare(i, 8, "DOWN\nUP\n") != 0) fail("unexpected output " + hex(out));
    std::vector<double> sorted = up_ms;
    std::sort(sorted.begin(), sorted.end());
    double sum = 0;
    for (double v : sorted) sum += v;
    say("presses=" + std::to_string(sorted.size()) + " p50_ms=" + fixed(percentile(sorted, 0.50)) +
        " p95_ms=" + fixed(percentile(sorted, 0.95)) + " max_ms=" + fixed(sorted.back()) +
        " min_ms=" + fixed(sorted.front()) + " mean_ms=" + fixed(sum / double(sorted.size())) +
        (exact ? "" : " extra-output"));
    return 0;
}

// The watcher left alone with its key up for `seconds`. Wine's GetProcessTimes gives another
// process's times as zero, so its processor time is read from the Linux side while "watching" holds.
int idle(const std::wstring& exe, const std::wstring& line, int seconds) {
    Child child(exe, line, Handles::pipes);
    start_watching(child);
    say("watching pid=" + std::to_string(GetProcessId(child.process())));
    Sleep(DWORD(seconds) * 1000);
    bool alive = !child.exited_within(0);
    child.end();
    say(std::string(alive ? "running" : "ended") + " out=" + hex(child.out().snapshot()));
    return 0;
}

std::string escaped(const std::string& bytes) {
    std::string s;
    for (unsigned char c : bytes) {
        if (c == '\n') s += "\\n";
        else if (c == '\r') s += "\\r";
        else if (c >= 0x20 && c < 0x7f) s += char(c);
        else s += "\\x" + hex(std::string(1, char(c)));
    }
    return s;
}

// A timeline for people: each injected event and each line read, with its time and the release latency.
int demo(const std::wstring& exe, const std::wstring& line, int vk, int count) {
    Child child(exe, line, Handles::pipes);
    start_watching(child);
    const LARGE_INTEGER start = now();
    auto stamp = [&](LARGE_INTEGER t) {
        std::string ms = fixed(ms_since(start, t), 1);
        return std::string(ms.size() < 8 ? 8 - ms.size() : 0, ' ') + ms + " ms  ";
    };
    auto read_line = [&](size_t& seen, size_t size, LARGE_INTEGER& when) {
        if (!child.out().wait_for_size(seen + size, 5000, &when)) fail("the watcher wrote nothing");
        std::string bytes = child.out().snapshot().substr(seen, size);
        seen += size;
        return "read \"" + escaped(bytes) + "\"  (" + std::to_string(bytes.size()) + " bytes: " + hex(bytes) + ")";
    };
    size_t seen = 0;
    for (int i = 0; i < count; ++i) {
        LARGE_INTEGER down_at = now(), got, up_at;
        inject(vk, true);
        say(stamp(down_at) + "SendInput: key " + std::to_string(vk) + " down");
        std::string down = read_line(seen, 5, got);
        say(stamp(got) + down);
        Sleep(DWORD(150 + 37 * i));
        up_at = now();
        inject(vk, false);
        say(stamp(up_at) + "SendInput: key " + std::to_string(vk) + " up");
        std::string up = read_line(seen, 3, got);
        say(stamp(got) + up + "  release latency " + fixed(ms_since(up_at, got), 2) + " ms");
        Sleep(150);
    }
    bool alive = !child.exited_within(0);
    child.end();
    say(std::string(alive ? "still watching; terminated by the parent" : "the watcher ended by itself") +
        (child.out().snapshot().size() == seen ? "" : "; it wrote more: " + hex(child.out().snapshot().substr(seen))));
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring command = argc > 1 ? argv[1] : L"";
    auto want = [&](int n) {
        if (argc != n) fail("usage: see the head of ptt_parent.cpp");
    };
    int code = 1;
    if (command == L"status") {
        want(4);
        code = status(argv[2], command_line_of(argv[3]));
    } else if (command == L"presses") {
        want(8);
        code = presses(argv[2], command_line_of(argv[3]), int(number(argv[4])), int(number(argv[5])),
                       DWORD(number(argv[6])), DWORD(number(argv[7])));
    } else if (command == L"held") {
        want(5);
        code = held(argv[2], command_line_of(argv[3]), int(number(argv[4])));
    } else if (command == L"nostdout") {
        want(6);
        code = nostdout(argv[2], command_line_of(argv[3]), int(number(argv[4])), int(number(argv[5])));
    } else if (command == L"closedpipe") {
        want(6);
        code = closedpipe(argv[2], command_line_of(argv[3]), int(number(argv[4])), int(number(argv[5])));
    } else if (command == L"latency") {
        want(6);
        code = latency(argv[2], command_line_of(argv[3]), int(number(argv[4])), int(number(argv[5])));
    } else if (command == L"demo") {
        want(6);
        code = demo(argv[2], command_line_of(argv[3]), int(number(argv[4])), int(number(argv[5])));
    } else if (command == L"idle") {
        want(5);
        code = idle(argv[2], command_line_of(argv[3]), int(number(argv[4])));
    } else {
        fail("usage: see the head of ptt_parent.cpp");
    }
    release_held_input();
    return code;
}
