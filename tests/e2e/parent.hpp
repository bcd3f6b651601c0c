// parent.hpp: what every Windows parent of the tests shares, built without a C runtime and
// without std:: (the self-test and the ARM64 parent have neither): wide text and a byte line,
// pipes read to their end by threads of ours with the time of each read, the child started in a
// kill-on-close job before its first instruction, the window program, and injected keys and
// clicks with the record of what is held.
//
// One lock covers every press and every start, and `stopping` refuses both: a console handler on
// another thread calls parent_stop(), and from then on no press follows the release and no child
// starts outside the job. A release still goes.
#pragma once
#ifndef PSAPI_VERSION
#define PSAPI_VERSION 2  // the K32 module procedures of kernel32, no psapi.dll
#endif
#include <windows.h>
#include <psapi.h>

// --- memory: no operator new without a C runtime ---

inline void* heap_take(size_t n) { return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, n); }
inline void heap_give(void* p) {
    if (p) HeapFree(GetProcessHeap(), 0, p);
}

// --- text ---

inline bool same_bytes(const char* a, size_t an, const char* b, size_t bn) {
    if (an != bn) return false;
    for (size_t i = 0; i < an; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

inline bool same_wide(const wchar_t* a, const wchar_t* b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

// A wide string in a heap buffer of fixed capacity, taken on first use (a global has no
// constructor run without a C runtime); cut short rather than overrun.
struct WText {
    static const size_t capacity = 8192;
    wchar_t* s = nullptr;
    size_t n = 0;
    WText() = default;
    WText(const wchar_t* t) { add(t); }
    WText(const WText& o) { add(o); }
    WText& operator=(const WText& o) {
        if (this != &o) {
            n = 0;
            add(o);
        }
        return *this;
    }
    ~WText() { heap_give(s); }
    wchar_t* buffer() {
        if (!s) s = static_cast<wchar_t*>(heap_take(capacity * sizeof(wchar_t)));
        return s;
    }
    WText& add(const wchar_t* t) {
        while (*t) put(*t++);
        return *this;
    }
    WText& add(const WText& t) {
        for (size_t i = 0; i < t.n; ++i) put(t.s[i]);
        return *this;
    }
    WText& put(wchar_t c) {
        buffer();
        if (n + 1 < capacity) s[n++] = c;
        s[n] = 0;
        return *this;
    }
    void cut(size_t size) {
        n = size;
        buffer()[n] = 0;
    }
    const wchar_t* c_str() const { return s ? s : L""; }
};

inline WText from_utf8(const char* s) {
    WText w;
    int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, w.buffer(), static_cast<int>(WText::capacity));
    w.cut(n > 0 ? static_cast<size_t>(n - 1) : 0);
    return w;
}

// "{exe}" in a command line becomes the program's path.
inline WText with_path(const wchar_t* line, const WText& exe) {
    WText w;
    for (const wchar_t* p = line; *p;) {
        if (p[0] == L'{' && p[1] == L'e' && p[2] == L'x' && p[3] == L'e' && p[4] == L'}') {
            w.add(exe);
            p += 5;
        } else {
            w.put(*p++);
        }
    }
    return w;
}

inline WText quoted(const WText& path) {
    WText w;
    w.put(L'"').add(path).put(L'"');
    return w;
}

// What every byte builder below does with its own put(): text, numbers, hex.
template <class Self>
struct Builds {
    Self& self() { return static_cast<Self&>(*this); }
    Self& add(const char* s) {
        while (*s) self().put(*s++);
        return self();
    }
    Self& add(const char* s, size_t size) {
        for (size_t i = 0; i < size; ++i) self().put(s[i]);
        return self();
    }
    Self& number(long long v) {
        if (v < 0) self().put('-');
        unsigned long long u = v < 0 ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
        char digits[24];
        int k = 0;
        do digits[k++] = static_cast<char>('0' + u % 10);
        while (u /= 10);
        while (k) self().put(digits[--k]);
        return self();
    }
    // Bytes as lower-case hex, the form the test scripts compare exactly.
    Self& hex(const char* data, size_t size) {
        static const char d[] = "0123456789abcdef";
        for (size_t i = 0; i < size; ++i) {
            self().put(d[static_cast<unsigned char>(data[i]) >> 4]);
            self().put(d[static_cast<unsigned char>(data[i]) & 15]);
        }
        return self();
    }
};

// Bytes for one report or line, in a heap buffer of fixed capacity; cut short rather than
// overrun, and `overflowed` says so.
struct Text : Builds<Text> {
    static const size_t capacity = 1 << 16;
    char* bytes = nullptr;
    size_t n = 0;
    bool overflowed = false;
    Text() = default;
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    ~Text() { heap_give(bytes); }
    Text& put(char c) {
        if (!bytes) bytes = static_cast<char*>(heap_take(capacity));
        if (bytes && n < capacity)
            bytes[n++] = c;
        else
            overflowed = true;
        return *this;
    }
};

// Raw bytes to a handle, as the programs under test write them: no translation, no buffering.
inline void write_handle(HANDLE h, const char* s, size_t n) {
    DWORD done = 0;
    WriteFile(h, s, static_cast<DWORD>(n), &done, nullptr);
}

inline LONGLONG now_us() {
    static LARGE_INTEGER f;
    if (!f.QuadPart) QueryPerformanceFrequency(&f);
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return static_cast<LONGLONG>(static_cast<double>(t.QuadPart) * 1e6 / static_cast<double>(f.QuadPart));
}

// Command-line words: blank-separated, a pair of double quotes keeps blanks in one word.
struct Args {
    static const int most = 64;
    wchar_t buf[32768] = {};
    wchar_t* word[most] = {};
    int count = 0;
    bool too_many = false;
};

inline void split(const wchar_t* line, Args& a) {
    wchar_t* out = a.buf;
    const wchar_t* end = a.buf + sizeof a.buf / sizeof *a.buf - 1;
    while (*line) {
        while (*line == L' ' || *line == L'\t') ++line;
        if (!*line) break;
        if (a.count == Args::most) {
            a.too_many = true;
            break;
        }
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

// --- the lock, the stop and the job ---

// Set by a parent that stops part-way (the self-test's Ctrl+C): every wait below ends at once, so
// that what runs returns at its next wait. Null in a parent that never stops early.
inline HANDLE parent_wake = nullptr;

// WaitForSingleObject(h, ms) that a wake-up cuts short; WAIT_OBJECT_0 only when h was signalled.
inline DWORD parent_wait(HANDLE h, DWORD ms) {
    if (!parent_wake) return WaitForSingleObject(h, ms);
    const HANDLE either[2] = {h, parent_wake};
    const DWORD got = WaitForMultipleObjects(2, either, FALSE, ms);
    return got == WAIT_OBJECT_0 + 1 ? WAIT_TIMEOUT : got;
}

// Sleep(ms) that a wake-up cuts short.
inline void parent_sleep(DWORD ms) {
    if (parent_wake)
        WaitForSingleObject(parent_wake, ms);
    else
        Sleep(ms);
}

inline volatile LONG stopping = 0;
inline CRITICAL_SECTION parent_lock;
inline INIT_ONCE parent_lock_once = INIT_ONCE_STATIC_INIT;

inline BOOL CALLBACK make_parent_lock(INIT_ONCE*, void*, void**) {
    InitializeCriticalSection(&parent_lock);
    return TRUE;
}

// Optional: the lock is made on first use too, by whichever thread comes first.
inline void parent_init() { InitOnceExecuteOnce(&parent_lock_once, make_parent_lock, nullptr, nullptr); }

struct ParentLocked {
    ParentLocked() {
        parent_init();
        EnterCriticalSection(&parent_lock);
    }
    ~ParentLocked() { LeaveCriticalSection(&parent_lock); }
    ParentLocked(const ParentLocked&) = delete;
    ParentLocked& operator=(const ParentLocked&) = delete;
};

// Should the parent be killed, the job takes its children with it. Never closed: a handler that
// ends the children leaves the job to the end of the process, so nothing can start outside it.
inline HANDLE parent_job = nullptr;

inline HANDLE kill_on_close_job() {
    ParentLocked locked;
    if (!parent_job) {
        HANDLE j = CreateJobObjectW(nullptr, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (j && !SetInformationJobObject(j, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
            CloseHandle(j);
            j = nullptr;
        }
        parent_job = j;
    }
    return parent_job;
}

// --- input: through a user32.dll loaded on first use, so that a parent that injects nothing runs
// where user32.dll was taken away ---

struct InputProcedures {
    decltype(&::SendInput) send_input;
    decltype(&::GetCursorPos) get_cursor_pos;
    decltype(&::SetCursorPos) set_cursor_pos;
    decltype(&::WindowFromPoint) window_from_point;
    decltype(&::GetAncestor) get_ancestor;
};
inline InputProcedures input_procedures;
inline int input_loaded = 0;  // 1 loaded, -1 could not be

template <class F>
bool find_procedure(HMODULE m, const char* name, F& to) {
    to = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name)));
    return to != nullptr;
}

// Null when user32.dll or one of its procedures is missing.
inline const InputProcedures* input_user32() {
    ParentLocked locked;
    if (!input_loaded) {
        HMODULE m = LoadLibraryW(L"user32.dll");
        InputProcedures& p = input_procedures;
        const bool all = m && find_procedure(m, "SendInput", p.send_input) &&
                         find_procedure(m, "GetCursorPos", p.get_cursor_pos) &&
                         find_procedure(m, "SetCursorPos", p.set_cursor_pos) &&
                         find_procedure(m, "WindowFromPoint", p.window_from_point) &&
                         find_procedure(m, "GetAncestor", p.get_ancestor);
        input_loaded = all ? 1 : -1;
    }
    return input_loaded == 1 ? &input_procedures : nullptr;
}

// The key and button state lives beyond this process: every code pressed is let go again.
inline bool held_codes[256];
inline POINT cursor_at_start;
inline bool cursor_moved = false;
inline HWND aimed_window = nullptr;  // the window of ours that a click may go to

// Codes 1, 2, 4, 5 and 6 are mouse buttons, sent as mouse input; every other code is a key.
inline bool is_mouse(int vk) { return vk == 1 || vk == 2 || vk == 4 || vk == 5 || vk == 6; }

// Why a click at the cursor would not land in our window `hwnd`, or nullptr when it would: a
// click goes to whatever is on top there, and that must be ours.
inline const char* click_refused(HWND hwnd) {
    const InputProcedures* p = input_user32();
    if (!p) return "user32.dll cannot be loaded";
    if (!hwnd) return "no window of ours to click in";
    POINT at;
    if (!p->get_cursor_pos(&at)) return "the cursor's position cannot be read";
    HWND under = p->window_from_point(at);
    if (!under) return "no window under the cursor";
    if (p->get_ancestor(under, GA_ROOT) != hwnd) return "another window is on top of ours under the cursor";
    return nullptr;
}

// false when it was not sent: a press once `stopping` is set, a click outside the window aimed
// at, or input the system refused. A release always goes.
inline bool inject(int vk, bool down) {
    ParentLocked locked;
    if (down && stopping) return false;
    const InputProcedures* p = input_user32();
    if (!p || vk < 1 || vk > 255) return false;
    INPUT in{};
    if (is_mouse(vk)) {
        if (down && click_refused(aimed_window)) return false;
        in.type = INPUT_MOUSE;
        if (vk == 1) in.mi.dwFlags = down ? MOUSEEVENTF_LEFTDOWN : MOUSEEVENTF_LEFTUP;
        if (vk == 2) in.mi.dwFlags = down ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_RIGHTUP;
        if (vk == 4) in.mi.dwFlags = down ? MOUSEEVENTF_MIDDLEDOWN : MOUSEEVENTF_MIDDLEUP;
        if (vk == 5 || vk == 6) {
            in.mi.dwFlags = down ? MOUSEEVENTF_XDOWN : MOUSEEVENTF_XUP;
            in.mi.mouseData = vk == 5 ? XBUTTON1 : XBUTTON2;
        }
    } else {
        in.type = INPUT_KEYBOARD;
        in.ki.wVk = static_cast<WORD>(vk);
        in.ki.dwFlags = down ? 0 : KEYEVENTF_KEYUP;
    }
    held_codes[vk] = down;
    return p->send_input(1, &in, sizeof in) == 1;
}

// Clicks go to the middle of our window `hwnd`; the cursor goes back on release_held_input().
inline bool aim_cursor_at(HWND hwnd) {
    ParentLocked locked;
    const InputProcedures* p = input_user32();
    RECT rc;
    if (!p || !GetWindowRect(hwnd, &rc)) return false;
    if (!cursor_moved) cursor_moved = p->get_cursor_pos(&cursor_at_start);
    aimed_window = hwnd;
    return p->set_cursor_pos((rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2);
}

// Every code still down let go, and the cursor put back.
inline void release_held_input() {
    ParentLocked locked;
    for (int vk = 1; vk < 256; ++vk)
        if (held_codes[vk]) inject(vk, false);
    aimed_window = nullptr;
    if (cursor_moved) {
        if (const InputProcedures* p = input_user32()) p->set_cursor_pos(cursor_at_start.x, cursor_at_start.y);
        cursor_moved = false;
    }
}

// From any thread, a console handler's too: no press and no start from now on, what is held let
// go, and every child ended.
inline void parent_stop() {
    ParentLocked locked;
    InterlockedExchange(&stopping, 1);
    release_held_input();
    if (parent_job) TerminateJobObject(parent_job, 1);
}

// --- pipes and children ---

// Our end of one of the child's pipes, read to its end by a thread of ours, with the time each
// read came back. The storage is reserved once, so its address never moves under a reader.
struct Reader {
    static const size_t capacity = 4 << 20;
    static const LONG max_stamps = 1 << 18;
    HANDLE pipe = nullptr, thread = nullptr, changed = nullptr;
    char* bytes = nullptr;
    volatile LONG n = 0;
    LONG* stamp_end = nullptr;  // bytes so far after each read, and when it came back
    LONGLONG* stamp_us = nullptr;
    volatile LONG stamps = 0;
    volatile LONG quit = 0;

    Reader() = default;
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader() {
        finish(10000);
        if (changed) CloseHandle(changed);
        if (bytes) VirtualFree(bytes, 0, MEM_RELEASE);
        if (stamp_end) VirtualFree(stamp_end, 0, MEM_RELEASE);
        if (stamp_us) VirtualFree(stamp_us, 0, MEM_RELEASE);
    }

    // Makes the pipe, after any of a run before has finished; gives the end that the child is to
    // write on, or nullptr. `size` is CreatePipe's nSize, 0 for the system's default.
    HANDLE open(DWORD size) {
        auto reserve = [](size_t n) { return VirtualAlloc(nullptr, n, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE); };
        if (!bytes) bytes = static_cast<char*>(reserve(capacity));
        if (!stamp_end) stamp_end = static_cast<LONG*>(reserve(max_stamps * sizeof(LONG)));
        if (!stamp_us) stamp_us = static_cast<LONGLONG*>(reserve(max_stamps * sizeof(LONGLONG)));
        if (!changed) changed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (!bytes || !stamp_end || !stamp_us || !changed) return nullptr;
        n = 0;  // a child started again reads from nothing
        stamps = 0;
        quit = 0;
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        HANDLE write = nullptr;
        if (!CreatePipe(&pipe, &write, &sa, size)) return nullptr;
        SetHandleInformation(pipe, HANDLE_FLAG_INHERIT, 0);
        return write;
    }
    bool start() {
        thread = CreateThread(nullptr, 0, run, this, 0, nullptr);
        return thread != nullptr;
    }

    static DWORD WINAPI run(void* p) {
        auto* self = static_cast<Reader*>(p);
        char buf[512];
        DWORD got = 0;
        while (!self->quit && ReadFile(self->pipe, buf, sizeof buf, &got, nullptr) && got) {
            const LONGLONG t = now_us();
            LONG k = self->n;
            for (DWORD i = 0; i < got && static_cast<size_t>(k) < capacity; ++i) self->bytes[k++] = buf[i];
            if (self->stamps < max_stamps) {
                self->stamp_end[self->stamps] = k;
                self->stamp_us[self->stamps] = t;
                MemoryBarrier();
                InterlockedIncrement(&self->stamps);
            }
            InterlockedExchange(&self->n, k);
            SetEvent(self->changed);
        }
        if (self->changed) SetEvent(self->changed);
        return 0;
    }

    // What has come so far; every byte below it may be read.
    size_t size() {
        const LONG k = InterlockedCompareExchange(&n, 0, 0);
        return static_cast<size_t>(k);
    }

    // Waits until `size` bytes have come; gives when the read that brought the last of them did.
    bool wait_for(size_t size, DWORD timeout_ms, LONGLONG* when = nullptr) {
        const ULONGLONG deadline = GetTickCount64() + timeout_ms;
        for (;;) {
            if (this->size() >= size) {
                if (when) *when = stamp_at(size);
                return true;
            }
            const ULONGLONG t = GetTickCount64();
            if (t >= deadline || !changed || stopping) return false;
            parent_wait(changed, static_cast<DWORD>(deadline - t));
        }
    }

    // The time of the first read after which `size` bytes had come (the ends only grow).
    LONGLONG stamp_at(size_t size) {
        LONG lo = 0, hi = InterlockedCompareExchange(&stamps, 0, 0);
        if (!hi) return 0;
        while (lo < hi) {
            const LONG mid = lo + (hi - lo) / 2;
            if (static_cast<size_t>(stamp_end[mid]) >= size)
                hi = mid;
            else
                lo = mid + 1;
        }
        return stamp_us[lo < stamps ? lo : stamps - 1];
    }

    // Once the child's ends are closed: the last read, then our end closed. A write end still
    // open elsewhere (a Wine service inherits the first program's) keeps the read pending past
    // timeout_ms: it is then cancelled, again until the thread has seen `quit`, and the thread
    // has ended before anything of ours goes.
    void finish(DWORD timeout_ms) {
        if (thread) {
            if (WaitForSingleObject(thread, timeout_ms) != WAIT_OBJECT_0) {
                quit = 1;
                do CancelSynchronousIo(thread);
                while (WaitForSingleObject(thread, 100) != WAIT_OBJECT_0);
            }
            CloseHandle(thread);
            thread = nullptr;
        }
        close();
    }
    // Our end goes away with no read pending on it; the child's writes fail from then on.
    void close() {
        if (pipe) CloseHandle(pipe);
        pipe = nullptr;
    }
    // What the pipe holds that nobody has read (for a reader that was never started).
    DWORD unread() {
        DWORD available = 0;
        if (!pipe || !PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return 0;
        return available;
    }
    // Reads what has come into bytes, waiting up to timeout_ms for `size` unread bytes.
    void read_now(DWORD size, DWORD timeout_ms) {
        const ULONGLONG deadline = GetTickCount64() + timeout_ms;
        while (unread() < size && GetTickCount64() < deadline && !stopping) parent_sleep(5);
        DWORD available = unread();
        while (available) {
            char buf[512];
            DWORD got = 0;
            if (!ReadFile(pipe, buf, available < sizeof buf ? available : sizeof buf, &got, nullptr) || !got) break;
            LONG k = n;
            for (DWORD i = 0; i < got && static_cast<size_t>(k) < capacity; ++i) bytes[k++] = buf[i];
            InterlockedExchange(&n, k);
            available -= got;
        }
    }
};

// CreateProcessW suspended, put in the kill-on-close job, then resumed: the child runs no
// instruction outside the job; all three under the lock, and refused with
// ERROR_OPERATION_ABORTED once `stopping` is set. Tried again when Wine refuses with
// ERROR_INTERNAL_ERROR: Debian 12's Wine gives it when Linux placed the new program's heap over
// the address of the shared user data, before the program's first instruction
// (tests/wine_start/), so it says nothing of the program. The suites run Wine with the address
// space not randomised, which ends that; a parent started by hand may still meet it.
// Returns 0 or the error.
inline DWORD start_in_job(const wchar_t* exe, wchar_t* command_line, BOOL inherit, DWORD flags, const wchar_t* dir,
                          STARTUPINFOW& si, PROCESS_INFORMATION& pi) {
    DWORD error = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (attempt) parent_sleep(500);
        ParentLocked locked;
        if (stopping) return ERROR_OPERATION_ABORTED;
        HANDLE job = kill_on_close_job();
        if (!job) return GetLastError();
        if (CreateProcessW(exe, command_line, nullptr, nullptr, inherit, flags | CREATE_SUSPENDED, nullptr, dir, &si,
                           &pi)) {
            if (AssignProcessToJobObject(job, pi.hProcess)) {
                ResumeThread(pi.hThread);
                return 0;
            }
            // Never run outside the job.
            error = GetLastError();
            TerminateProcess(pi.hProcess, 1);
            WaitForSingleObject(pi.hProcess, 10000);
            CloseHandle(pi.hThread);
            CloseHandle(pi.hProcess);
            pi = PROCESS_INFORMATION{};
            return error ? error : ERROR_GEN_FAILURE;
        }
        error = GetLastError();
        if (error != ERROR_INTERNAL_ERROR) break;
    }
    return error;
}

// The child's standard handles: output and error on pipes read as they come; the same with the
// output left for the parent to read itself; none at all; output into `given` (a console screen
// buffer, say) and error a pipe; the parent's own, its console; or output a pipe and error `given`
// as it is (a null handle, INVALID_HANDLE_VALUE).
enum class Handles { pipes, output_unread, none, console, shared, error_given };

// A program started as a desktop application starts it, in the kill-on-close job before its
// first instruction; ended and read to the end by end() or the destructor.
class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        end();
        close_handles();
    }

    // 0, or the error that stopped the start; `command_line` goes to CreateProcessW as it is, and
    // `dir` is its current directory (ours by default).
    DWORD start(const WText& exe, const WText& command_line, Handles handles, DWORD out_size = 0,
                HANDLE given = nullptr, DWORD flags = 0, const wchar_t* dir = nullptr) {
        end();
        close_handles();
        WText line = command_line;
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = handles == Handles::shared ? 0 : STARTF_USESTDHANDLES;
        const bool out_pipe =
            handles == Handles::pipes || handles == Handles::output_unread || handles == Handles::error_given;
        const bool err_pipe =
            handles == Handles::pipes || handles == Handles::output_unread || handles == Handles::console;
        HANDLE out_w = nullptr, err_w = nullptr;
        if (out_pipe && !(out_w = out.open(out_size))) return GetLastError();
        if (err_pipe && !(err_w = err.open(0))) {
            const DWORD error = GetLastError();
            if (out_w) CloseHandle(out_w);
            return error;
        }
        if (handles != Handles::none && handles != Handles::shared) {
            si.hStdOutput = handles == Handles::console ? given : out_w;
            si.hStdError = handles == Handles::error_given ? given : err_w;
        }
        const BOOL inherit = handles != Handles::none && handles != Handles::shared;
        const DWORD error = start_in_job(exe.c_str(), line.buffer(), inherit, flags, dir, si, pi);
        if (out_w) CloseHandle(out_w);
        if (err_w) CloseHandle(err_w);
        if (error) return error;
        started = true;
        if (handles == Handles::pipes || handles == Handles::error_given) out.start();
        if (err_w) err.start();
        return 0;
    }

    bool exited_within(DWORD ms) { return parent_wait(pi.hProcess, ms) == WAIT_OBJECT_0; }
    DWORD status() {
        DWORD s = 0;
        GetExitCodeProcess(pi.hProcess, &s);
        return s;
    }

    // Whether user32.dll is among the modules of the process: the watcher's first poll brings it.
    bool has_user32() {
        HMODULE modules[256];
        DWORD needed = 0;
        if (!K32EnumProcessModules(pi.hProcess, modules, sizeof modules, &needed)) return false;
        for (DWORD i = 0; i < needed / sizeof(HMODULE) && i < 256; ++i) {
            wchar_t name[MAX_PATH];
            if (K32GetModuleBaseNameW(pi.hProcess, modules[i], name, MAX_PATH) && lstrcmpiW(name, L"user32.dll") == 0)
                return true;
        }
        return false;
    }

    // false when it ended, or did not load user32.dll within timeout_ms.
    bool wait_for_user32(DWORD timeout_ms) {
        for (const ULONGLONG deadline = GetTickCount64() + timeout_ms; GetTickCount64() < deadline && !stopping;
             parent_sleep(5)) {
            if (exited_within(0)) return false;
            if (has_user32()) {
                parent_sleep(50);  // its start-up, the look-up of the procedure and the first call
                return true;
            }
        }
        return false;
    }

    // Ends the child if it still runs and waits for every byte it wrote; its status stays readable.
    void end(DWORD wait_ms = 60000) {
        if (!started) return;
        started = false;
        if (WaitForSingleObject(pi.hProcess, 0) != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 0);
        WaitForSingleObject(pi.hProcess, wait_ms);
        out.finish(10000);
        err.finish(10000);
    }

    Reader out, err;
    PROCESS_INFORMATION pi{};
    bool started = false;

private:
    void close_handles() {
        if (pi.hThread) CloseHandle(pi.hThread);
        if (pi.hProcess) CloseHandle(pi.hProcess);
        pi = PROCESS_INFORMATION{};
    }
};

// --- window programs ---

struct WindowSearch {
    DWORD pid;
    HWND found;
};

inline BOOL CALLBACK match_window(HWND h, LPARAM lp) {
    auto* s = reinterpret_cast<WindowSearch*>(lp);
    DWORD pid = 0;
    GetWindowThreadProcessId(h, &pid);
    if (pid == s->pid && IsWindowVisible(h) && !GetWindow(h, GW_OWNER)) {
        s->found = h;
        return FALSE;
    }
    return TRUE;
}

// The process's visible top-level window without an owner, once it shows one; nullptr when none
// came within timeout_ms.
inline HWND top_level_window(DWORD pid, DWORD timeout_ms) {
    WindowSearch s{pid, nullptr};
    for (ULONGLONG deadline = GetTickCount64() + timeout_ms; !s.found && GetTickCount64() < deadline && !stopping;) {
        EnumWindows(match_window, reinterpret_cast<LPARAM>(&s));
        if (!s.found) parent_sleep(30);
    }
    return s.found;
}

// Wine gives a window the foreground a moment after the call, not at once.
inline bool make_foreground(HWND hwnd, DWORD timeout_ms) {
    for (ULONGLONG deadline = GetTickCount64() + timeout_ms; GetForegroundWindow() != hwnd;) {
        if (GetTickCount64() >= deadline || stopping) return false;
        SetForegroundWindow(hwnd);
        parent_sleep(30);
    }
    return true;
}

enum class Shown { ok, not_started, no_window, not_foreground };

// A window program of ours, started with no standard handles and its window put in the
// foreground; ended by end() or the destructor.
class WindowProgram {
public:
    // `timeout_ms` bounds its start and the wait for its window; `error` tells why it did not start.
    Shown show(const WText& exe, const WText& command_line, const wchar_t* dir, DWORD flags, DWORD timeout_ms) {
        // Let the window take the foreground where the system asks who may.
        AllowSetForegroundWindow(ASFW_ANY);
        if ((error = child.start(exe, command_line, Handles::none, 0, nullptr, flags, dir))) return Shown::not_started;
        // Its window is waited for below: a wait here would not end at a stop.
        if (!(hwnd = top_level_window(child.pi.dwProcessId, timeout_ms))) return Shown::no_window;
        return make_foreground(hwnd, 10000) ? Shown::ok : Shown::not_foreground;
    }
    void end() { child.end(); }

    Child child;
    HWND hwnd = nullptr;
    DWORD error = 0;
};
