// harness.hpp: what the Windows parent programs of the end-to-end tests share: raw writes and
// hex, pipes that threads of ours read to their end, the kill-on-close job, and the child itself.
#pragma once
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>
#include <vector>

// Each parent gives its own: its name before the message, and whatever it must undo first
// (a window program to end, a key to let go). Ends the parent with status 1.
[[noreturn]] void fail(const std::string& why);

// Raw bytes to a handle, as the programs under test write them: no translation, no buffering.
inline void write_handle(HANDLE h, const std::string& text) {
    DWORD done = 0;
    WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &done, nullptr);
}

// Bytes as lower-case hex, the form the test scripts compare exactly.
inline std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : bytes) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

inline std::wstring quoted(const std::wstring& path) { return L"\"" + path + L"\""; }

inline std::string to_utf8(const std::wstring& w) {
    if (w.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

inline LARGE_INTEGER now() {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t;
}

// An anonymous pipe whose write end the child inherits and whose read end stays ours alone.
// `size` is CreatePipe's nSize; 0 for the system's default.
inline void make_pipe(HANDLE& read, HANDLE& write, DWORD size = 0) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    if (!CreatePipe(&read, &write, &sa, size)) fail("CreatePipe failed");
    SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
}

// Our end of one of the child's pipes: everything the child wrote on it, with the time each
// read came back, read to the end by a thread of ours once start() is called.
class PipeReader {
public:
    PipeReader() { InitializeCriticalSection(&lock_); }
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;
    ~PipeReader() {
        finish(10000);
        CloseHandle(changed_);
        DeleteCriticalSection(&lock_);
    }

    // Makes the pipe; gives the end that the child is to write on.
    HANDLE open(DWORD size = 0) {
        HANDLE write = nullptr;
        make_pipe(pipe_, write, size);
        return write;
    }
    HANDLE pipe() const { return pipe_; }

    void start() {
        thread_ = CreateThread(nullptr, 0, run, this, 0, nullptr);
        if (!thread_) fail("cannot start a thread to read the child's output");
    }

    // Once the child's ends are closed: waits for the last read, then closes our end. A write end
    // still open elsewhere (a Wine service inherits the first program's) keeps the read pending
    // past timeout_ms: it is then cancelled, and the thread has ended before anything of ours goes.
    void finish(DWORD timeout_ms) {
        if (thread_) {
            if (WaitForSingleObject(thread_, timeout_ms) != WAIT_OBJECT_0) {
                stopping_ = true;
                // A cancel finds nothing while the thread is between two reads: it comes again until the
                // thread has seen stopping_.
                do CancelSynchronousIo(thread_);
                while (WaitForSingleObject(thread_, 100) != WAIT_OBJECT_0);
            }
            CloseHandle(thread_);
            thread_ = nullptr;
        }
        close();
    }
    // Our end goes away with no read pending on it; the child's writes fail from then on.
    void close() {
        if (pipe_) CloseHandle(pipe_);
        pipe_ = nullptr;
    }

    std::string snapshot() { return slice(0, std::string::npos); }

    std::string slice(size_t from, size_t n) {
        EnterCriticalSection(&lock_);
        std::string s = from < bytes_.size() ? bytes_.substr(from, n) : std::string();
        LeaveCriticalSection(&lock_);
        return s;
    }

    size_t size() {
        EnterCriticalSection(&lock_);
        size_t n = bytes_.size();
        LeaveCriticalSection(&lock_);
        return n;
    }

    // Waits until the output is at least `size` bytes long; gives when that read came back.
    bool wait_for_size(size_t size, DWORD timeout_ms, LARGE_INTEGER* when = nullptr) {
        const ULONGLONG deadline = GetTickCount64() + timeout_ms;
        for (;;) {
            EnterCriticalSection(&lock_);
            bool done = bytes_.size() >= size;
            if (done && when)
                *when = std::lower_bound(arrivals_.begin(), arrivals_.end(), size, [](const auto& a, size_t n) {
                            return a.first < n;
                        })->second;
            LeaveCriticalSection(&lock_);
            if (done) return true;
            ULONGLONG t = GetTickCount64();
            if (t >= deadline) return false;
            WaitForSingleObject(changed_, DWORD(deadline - t));
        }
    }

private:
    static DWORD WINAPI run(void* p) {
        auto* self = static_cast<PipeReader*>(p);
        char buffer[4096];
        DWORD got = 0;
        while (!self->stopping_ && ReadFile(self->pipe_, buffer, sizeof buffer, &got, nullptr) && got) {
            LARGE_INTEGER t = now();
            EnterCriticalSection(&self->lock_);
            self->bytes_.append(buffer, got);
            self->arrivals_.push_back({self->bytes_.size(), t});
            LeaveCriticalSection(&self->lock_);
            SetEvent(self->changed_);
        }
        SetEvent(self->changed_);
        return 0;
    }

    HANDLE pipe_ = nullptr;
    HANDLE thread_ = nullptr;
    std::atomic<bool> stopping_ = false;
    HANDLE changed_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    CRITICAL_SECTION lock_;
    std::string bytes_;
    std::vector<std::pair<size_t, LARGE_INTEGER>> arrivals_;  // bytes so far, when they came
};

// Should the parent be killed, the job takes its children with it.
inline HANDLE kill_on_close_job() {
    static HANDLE job = [] {
        HANDLE j = CreateJobObjectW(nullptr, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(j, JobObjectExtendedLimitInformation, &limits, sizeof limits);
        return j;
    }();
    return job;
}

// The child's standard handles. pipes: output and error on pipes read by threads of ours;
// output_unread: the same, but the output is left for the parent to read itself; shared: the
// parent's own (its console, say); none: no standard handles at all.
enum class StdHandles { pipes, output_unread, shared, none };

struct ChildOptions {
    StdHandles handles = StdHandles::pipes;
    DWORD out_pipe_size = 0;  // CreatePipe's nSize for the output; 0 for the system's default
    bool error_pipe = true;   // with pipes: false gives standard error `error_handle` instead
    HANDLE error_handle = nullptr;
    bool in_job = false;  // in the kill-on-close job before it runs an instruction
};

// CreateProcessW, tried again when Wine refuses with ERROR_INTERNAL_ERROR: Debian 12's Wine gives
// it when Linux placed the new program's heap over the address of the shared user data, before
// the program's first instruction (tests/wine_start/), so it says nothing of the program. The
// suites run Wine with the address space not randomised, which ends that; a parent started by
// hand may still meet it. Returns 0 or the last error.
inline DWORD start_process(const std::wstring& exe, wchar_t* command_line, BOOL inherit, DWORD flags,
                           const wchar_t* dir, STARTUPINFOW& si, PROCESS_INFORMATION& pi) {
    DWORD error = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (CreateProcessW(exe.c_str(), command_line, nullptr, nullptr, inherit, flags, nullptr, dir, &si, &pi))
            return 0;
        error = GetLastError();
        if (error != ERROR_INTERNAL_ERROR) break;
        Sleep(500);
    }
    return error;
}

// One program started as the desktop application starts it: `command_line` goes to
// CreateProcessW as it is. Ended, and read to the end, by end() or the destructor.
class Child {
public:
    Child(const std::wstring& exe, const std::wstring& command_line, const ChildOptions& options) {
        std::vector<wchar_t> writable(command_line.begin(), command_line.end());
        writable.push_back(L'\0');
        STARTUPINFOW si{};
        si.cb = sizeof si;
        HANDLE out_w = nullptr, err_w = nullptr;
        const bool pipes = options.handles == StdHandles::pipes || options.handles == StdHandles::output_unread;
        HANDLE saved[3] = {};
        const DWORD which[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
        if (pipes) {
            out_w = out_.open(options.out_pipe_size);
            if (options.error_pipe) err_w = err_.open();
            si.dwFlags = STARTF_USESTDHANDLES;
            si.hStdOutput = out_w;
            si.hStdError = options.error_pipe ? err_w : options.error_handle;
        } else if (options.handles == StdHandles::none) {
            // Without STARTF_USESTDHANDLES a GUI child gets copies of our own standard handles.
            for (int i = 0; i < 3; ++i) {
                saved[i] = GetStdHandle(which[i]);
                SetStdHandle(which[i], nullptr);
            }
        }
        const DWORD flags = options.in_job ? CREATE_SUSPENDED : 0;
        const DWORD error = start_process(exe, writable.data(), pipes, flags, nullptr, si, pi_);
        if (options.handles == StdHandles::none)
            for (int i = 0; i < 3; ++i) SetStdHandle(which[i], saved[i]);
        if (error) fail("cannot start " + to_utf8(exe) + ", error " + std::to_string(error));
        if (options.in_job) {
            AssignProcessToJobObject(kill_on_close_job(), pi_.hProcess);
            ResumeThread(pi_.hThread);
        }
        if (pipes) {
            CloseHandle(out_w);
            if (options.handles == StdHandles::pipes) out_.start();
            if (err_w) {
                CloseHandle(err_w);
                err_.start();
            }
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

    // Ends the child if it still runs and waits for every byte it wrote.
    void end(DWORD timeout_ms = 10000) {
        if (ended_) return;
        ended_ = true;
        if (!exited_within(0)) TerminateProcess(pi_.hProcess, 0);
        WaitForSingleObject(pi_.hProcess, timeout_ms);
        out_.finish(timeout_ms);
        err_.finish(timeout_ms);
    }

    PipeReader& out() { return out_; }
    PipeReader& err() { return err_; }

private:
    PROCESS_INFORMATION pi_{};
    PipeReader out_, err_;
    bool ended_ = false;
};
