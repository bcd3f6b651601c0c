// desktop_native_helpers.hpp: a C++17 client for tarvel_foreground.exe (the foreground probe) and
// zol_ptt_hook.exe (the key watcher). Header-only, no dependency beyond the standard library and
// the Windows SDK headers, no exceptions and no RTTI: every failure is a value. On other systems
// it compiles as well, and every call gives ErrorKind::platform.
//
// Copyright (c) the desktop native helpers authors. Released under the MIT license (LICENSE).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#if !defined(_WIN32_WINNT) || _WIN32_WINNT < 0x0600
#error \
    "desktop_native_helpers.hpp needs _WIN32_WINNT 0x0600 (Windows Vista) or later for PROC_THREAD_ATTRIBUTE_HANDLE_LIST"
#endif
#endif

// make dist writes the release's version here.
#define DESKTOP_NATIVE_HELPERS_VERSION "0.0.0-unreleased"

namespace desktop_native_helpers {

inline constexpr const char* version = DESKTOP_NATIVE_HELPERS_VERSION;

// Which of the two programs a failure is about.
enum class Program { probe, watcher };

// The program's file name without ".exe".
inline const char* program_name(Program program) {
    return program == Program::probe ? "tarvel_foreground" : "zol_ptt_hook";
}

enum class ErrorKind {
    start,        // it could not be started, or not put in its job (system_error has the code)
    platform,     // not on Windows: the programs run nowhere else
    abnormal,     // exit status 2 with the program's diagnostic: a system library or procedure is missing
    no_argument,  // watcher: exit status 2 with no diagnostic, started without a key code
    bad_key,      // watcher: not a key code from 1 to 255 (refused before the start, or exit status 3)
    ended,        // it ended in a way it never does by itself: terminated by someone else, crashed
    timeout,      // probe: no answer within the call's limit; the run was terminated
    output,       // watcher: it wrote something other than DOWN and UP in turn
};

struct Error {
    ErrorKind kind = ErrorKind::start;
    Program program = Program::probe;
    std::string message;
    // The run's exit status, when it ended.
    std::optional<std::uint32_t> status;
    // All of the run's standard error, trimmed (the first 64 KiB), and the program's own line in it.
    std::string stderr_text;
    std::string diagnostic;
    // GetLastError() of the step that failed, for ErrorKind::start.
    std::uint32_t system_error = 0;
};

namespace detail {

// value() of an error, or error() of a value, is a bug of the caller: in every build, with or
// without exceptions, it ends the process at once with a line on standard error, never runs on.
[[noreturn]] inline void misuse(const char* what, const std::string& message) {
    std::fprintf(stderr, "desktop_native_helpers: %s%s\n", what, message.c_str());
    std::fflush(stderr);
    std::abort();
}

}  // namespace detail

// A value or the Error that took its place. value() and error() are for the side that is there;
// the other one ends the process (std::abort) with a line on standard error.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : value_(std::move(value)) {}
    Result(Error error) : error_(std::move(error)) {}
    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    T& value() & { return *checked(); }
    const T& value() const& { return *checked(); }
    T&& value() && { return std::move(*checked()); }
    const Error& error() const {
        if (!error_) detail::misuse("Result::error() called on a value", "");
        return *error_;
    }

private:
    std::optional<T>& checked() {
        if (!value_) detail::misuse("Result::value() called on an error: ", error_->message);
        return value_;
    }
    const std::optional<T>& checked() const {
        if (!value_) detail::misuse("Result::value() called on an error: ", error_->message);
        return value_;
    }

    std::optional<T> value_;
    std::optional<Error> error_;
};

struct ProbeOptions {
    // The path of tarvel_foreground.exe; empty: the one next to the app's own executable.
    std::wstring exe;
    // How long the call waits for its answer, counted from the call. A run shared with other
    // calls is terminated only once none of them waits any more.
    std::chrono::milliseconds timeout{10000};
};

// Restarts of a watcher that ended unexpectedly: the first after initial_delay, each further one
// after twice the wait before, up to max_delay. A run of 30 s or more starts the count again.
struct RestartPolicy {
    std::chrono::milliseconds initial_delay{500};
    std::chrono::milliseconds max_delay{30000};
    std::optional<unsigned> max_attempts;  // restarts in a row at most; none: no limit
};

// What a watcher reports, in order; the last is always Type::exit.
struct Event {
    enum class Type {
        down,        // the key went down (a key held at the start gives one at once)
        up,          // from_key: the key came up; otherwise the watcher ended while it was down
        restart,     // it ended unexpectedly (error) and starts again after delay; attempt from 1
        unexpected,  // it wrote a line it never writes (error); it goes on
        exit,        // once, last: status of the last run; no error after stop()
    };
    Type type = Type::exit;
    bool from_key = false;
    unsigned attempt = 0;
    std::chrono::milliseconds delay{0};
    std::optional<std::uint32_t> status;
    std::optional<Error> error;
};

struct WatchOptions {
    // The path of zol_ptt_hook.exe; empty: the one next to the app's own executable.
    std::wstring exe;
    std::optional<RestartPolicy> restart;
    // Given, each event goes to it, on the library's thread, and the queue stays empty.
    std::function<void(const Event&)> on_event;
};

namespace detail {

// The diagnostic of an abnormal end is one short line; anything past this is not kept.
constexpr std::size_t stderr_limit = 64 * 1024;
// A watcher that has run this long counts as healthy again: the next restart waits the least.
constexpr std::chrono::milliseconds restart_reset{30000};

inline Error make_error(ErrorKind kind, Program program, std::string message) {
    Error e;
    e.kind = kind;
    e.program = program;
    e.message = std::move(message);
    return e;
}

// Splits the watcher's output into lines as the bytes arrive, however the reads cut them.
class LineSplitter {
public:
    template <class F>
    void push(const char* bytes, std::size_t n, F&& line) {
        pending_.append(bytes, n);
        std::size_t end;
        while ((end = pending_.find('\n')) != std::string::npos) {
            std::string text = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            // The programs write no carriage return; a line that has one is still the same line.
            if (!text.empty() && text.back() == '\r') text.pop_back();
            line(std::move(text));
        }
    }
    // What came after the last line feed, once the output has ended.
    template <class F>
    void finish(F&& line) {
        if (pending_.empty()) return;
        pending_ += '\n';
        push("", 0, line);
    }

private:
    std::string pending_;
};

enum class Change { down, up, unexpected };

// Whether the key is down, as the lines of the current run tell it.
class KeyState {
public:
    Change line(const std::string& text) {
        if (text == "DOWN" && !down_) {
            down_ = true;
            return Change::down;
        }
        if (text == "UP" && down_) {
            down_ = false;
            return Change::up;
        }
        return Change::unexpected;
    }
    // The run is over: a key still down gets its final up, so push-to-talk never stays on.
    bool end() {
        const bool was = down_;
        down_ = false;
        return was;
    }
    bool is_down() const { return down_; }

private:
    bool down_ = false;
};

inline std::string trim(const std::string& s) {
    const char* space = " \t\r\n";
    const std::size_t first = s.find_first_not_of(space);
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(space) - first + 1);
}

// The program's own line on standard error starts with its name; a launcher such as Wine may
// write lines of its own there.
inline std::string diagnostic_of(Program program, const std::string& stderr_text) {
    const std::string prefix = std::string(program_name(program)) + ": ";
    std::size_t at = 0;
    while (at <= stderr_text.size()) {
        std::size_t end = stderr_text.find('\n', at);
        if (end == std::string::npos) end = stderr_text.size();
        std::string line = stderr_text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.compare(0, prefix.size(), prefix) == 0) return line;
        at = end + 1;
    }
    return {};
}

inline std::string describe_status(std::uint32_t status) {
    // Windows reports crashes as NTSTATUS values, which read best in hex.
    if (status <= 0xffff) return std::to_string(status);
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (std::uint32_t rest = status; rest != 0; rest >>= 4) hex.insert(hex.begin(), digits[rest & 15]);
    return std::to_string(status) + " (0x" + hex + ")";
}

inline std::string colon(const std::string& stderr_text) { return stderr_text.empty() ? "" : ": " + stderr_text; }

// What a finished run of the probe gives: the name (maybe "") or why there is none. timed_out is
// the limit of a run that had to be terminated.
inline Result<std::string> probe_result(std::uint32_t status, const std::string& stdout_bytes,
                                        const std::string& stderr_raw,
                                        std::optional<std::chrono::milliseconds> timed_out) {
    const Program p = Program::probe;
    const std::string stderr_text = trim(stderr_raw);
    auto fail = [&](ErrorKind kind, std::string message) {
        Error e = make_error(kind, p, std::move(message));
        e.status = status;
        e.stderr_text = stderr_text;
        e.diagnostic = diagnostic_of(p, stderr_text);
        return e;
    };
    if (timed_out)
        return fail(ErrorKind::timeout, std::string(program_name(p)) + " did not finish within " +
                                            std::to_string(timed_out->count()) + " ms and was terminated");
    if (status == 0) return stdout_bytes;
    if (status == 2) {
        const std::string d = diagnostic_of(p, stderr_text);
        return fail(ErrorKind::abnormal, std::string(program_name(p)) + " ended abnormally (exit status 2): " +
                                             (d.empty() ? "no diagnostic on standard error" : d));
    }
    return fail(ErrorKind::ended, std::string(program_name(p)) + " exited with unexpected status " +
                                      describe_status(status) + colon(stderr_text));
}

// Why a run of the watcher ended, given that nobody asked it to: it never ends by itself.
inline Error watcher_error(std::uint32_t status, const std::string& stderr_raw, const std::string& argument) {
    const Program p = Program::watcher;
    const std::string name = program_name(p);
    const std::string stderr_text = trim(stderr_raw);
    const std::string d = diagnostic_of(p, stderr_text);
    Error e;
    if (status == 2 && !d.empty())
        e = make_error(ErrorKind::abnormal, p, name + " ended abnormally (exit status 2): " + d);
    else if (status == 2)
        e = make_error(ErrorKind::no_argument, p, name + " was started without a key code argument (exit status 2)");
    else if (status == 3)
        e = make_error(
            ErrorKind::bad_key, p,
            name + " rejected its argument \"" + argument + "\": not a key code from 1 to 255 (exit status 3)");
    else
        e = make_error(ErrorKind::ended, p,
                       name + " ended unexpectedly with status " + describe_status(status) +
                           "; it only ends when stopped" + colon(stderr_text));
    e.status = status;
    e.stderr_text = stderr_text;
    e.diagnostic = d;
    return e;
}

// The key code as the watcher's argument, or the error the call gives instead.
inline Result<std::string> check_key(int vk) {
    if (vk >= 1 && vk <= 255) return std::to_string(vk);
    return make_error(ErrorKind::bad_key, Program::watcher,
                      "a virtual-key code is an integer from 1 to 255, not " + std::to_string(vk));
}

// The wait before restart number `attempt` (from 1), or none when no restart is due: the
// attempts are used up, or the end was one that a new start would meet again.
inline std::optional<std::chrono::milliseconds> restart_delay(const RestartPolicy& policy, unsigned attempt,
                                                              const Error& error) {
    if (error.kind != ErrorKind::ended && error.kind != ErrorKind::abnormal) return std::nullopt;
    if (policy.max_attempts && attempt > *policy.max_attempts) return std::nullopt;
    std::chrono::milliseconds delay = policy.initial_delay;
    for (unsigned i = 1; i < attempt && delay < policy.max_delay && delay.count() > 0; ++i) delay *= 2;
    return delay < policy.max_delay ? delay : policy.max_delay;
}

// Where a program is: `exe` when given, else in `dir`, the folder of the app's own executable.
inline std::wstring program_path(Program program, const std::wstring& exe, const std::wstring& dir) {
    if (!exe.empty()) return exe;
    const std::string name = std::string(program_name(program)) + ".exe";
    std::wstring file(name.begin(), name.end());
    if (dir.empty()) return file;
    const wchar_t last = dir.back();
    return dir + (last == L'\\' || last == L'/' ? L"" : L"\\") + file;
}

inline std::string utf8(const std::wstring& s) {
#if defined(_WIN32)
    if (s.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0, nullptr, nullptr);
    std::string out(std::size_t(n > 0 ? n : 0), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, s.data(), int(s.size()), &out[0], n, nullptr, nullptr);
    return out;
#else
    std::string out;
    for (wchar_t c : s) out += c < 0x80 ? char(c) : '?';
    return out;
#endif
}

inline Error platform_error(Program program) {
    return make_error(ErrorKind::platform, program,
                      std::string(program_name(program)) + ".exe runs only on Windows; this is not Windows");
}

}  // namespace detail

#if defined(_WIN32)
namespace detail {

// Tests turn this off to show what the handle list buys; an app never does.
inline bool& use_handle_list() {
    static bool on = true;
    return on;
}

class Lock {
public:
    explicit Lock(SRWLOCK& l) : l_(l) { AcquireSRWLockExclusive(&l_); }
    ~Lock() { ReleaseSRWLockExclusive(&l_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    SRWLOCK& l_;
};

inline void close(HANDLE& h) {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
}

inline std::wstring own_dir() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, &path[0], DWORD(path.size()));
        if (n == 0) return {};
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    const std::size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

inline Error start_error(Program program, const std::wstring& exe, const char* what, DWORD code) {
    Error e = make_error(ErrorKind::start, program,
                         std::string("cannot ") + what + " " + program_name(program) + " (" + utf8(exe) +
                             "): system error " + std::to_string(code));
    e.system_error = code;
    return e;
}

// One job for every helper of this process, made with its first helper. Its only handle is this
// one, not inheritable, so the job closes, and takes the helpers along, when this process ends
// in any way, a crash included.
inline HANDLE process_job(DWORD& code) {
    static SRWLOCK lock = SRWLOCK_INIT;
    static HANDLE job = nullptr;
    Lock held(lock);
    if (job) return job;
    HANDLE made = CreateJobObjectW(nullptr, nullptr);
    if (!made) {
        code = GetLastError();
        return nullptr;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(made, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        code = GetLastError();
        CloseHandle(made);
        return nullptr;
    }
    job = made;
    return job;
}

// Our end of one of the child's output pipes, and the child's end. Ours is overlapped, so that a
// read can be waited for together with the process: the end of a run is told by its process
// handle, never by the end of the pipe, which any other program holding the write end (inherited
// from some other part of the app) would keep open.
struct Pipe {
    HANDLE ours = nullptr;
    HANDLE theirs = nullptr;
};

inline bool make_pipe(Pipe& pipe, DWORD& code) {
    static volatile LONG counter = 0;
    const std::wstring name = L"\\\\.\\pipe\\desktop_native_helpers-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(InterlockedIncrement(&counter));
    pipe.ours =
        CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                         PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
                         DWORD(stderr_limit), 0, nullptr);
    if (pipe.ours == INVALID_HANDLE_VALUE) {
        pipe.ours = nullptr;
        code = GetLastError();
        return false;
    }
    pipe.theirs = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe.theirs == INVALID_HANDLE_VALUE) {
        pipe.theirs = nullptr;
        code = GetLastError();
        close(pipe.ours);
        return false;
    }
    return true;
}

// One started helper: its process and our ends of its standard output and standard error.
struct Child {
    HANDLE process = nullptr;
    DWORD pid = 0;
    HANDLE out = nullptr;
    HANDLE err = nullptr;
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    Child(Child&& o) noexcept { *this = std::move(o); }
    Child& operator=(Child&& o) noexcept {
        std::swap(process, o.process);
        std::swap(pid, o.pid);
        std::swap(out, o.out);
        std::swap(err, o.err);
        return *this;
    }
    ~Child() {
        close(process);
        close(out);
        close(err);
    }
};

// Starts a helper suspended, with only its own two pipe ends to inherit and no console, puts it
// in the job and resumes it by the thread handle CreateProcessW gave: it runs no instruction
// outside the job. DETACHED_PROCESS, not CREATE_NO_WINDOW: a console program started with the
// latter gets a console of its own, without a window, whose host process (conhost.exe) takes a
// copy of the pipe ends; the probe needs no console.
inline Result<Child> start_child(Program program, const std::wstring& exe, const std::string& argument) {
    DWORD code = 0;
    HANDLE job = process_job(code);
    if (!job) return start_error(program, exe, "make a job for", code);
    Pipe out, err;
    if (!make_pipe(out, code) || !make_pipe(err, code)) {
        close(out.ours);
        close(out.theirs);
        return start_error(program, exe, "make the pipes of", code);
    }
    Child child;
    child.out = out.ours;
    child.err = err.ours;

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = nullptr;
    si.StartupInfo.hStdOutput = out.theirs;
    si.StartupInfo.hStdError = err.theirs;
    HANDLE inherited[2] = {out.theirs, err.theirs};
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    const bool listed = use_handle_list();
    if (listed) {
        if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
            code = GetLastError();
            close(out.theirs);
            close(err.theirs);
            return start_error(program, exe, "prepare the start of", code);
        }
        if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                                       nullptr, nullptr)) {
            code = GetLastError();
            DeleteProcThreadAttributeList(attributes);
            close(out.theirs);
            close(err.theirs);
            return start_error(program, exe, "prepare the start of", code);
        }
        si.lpAttributeList = attributes;
    }
    std::wstring command_line = L"\"" + exe + L"\"";
    if (!argument.empty()) command_line += L" " + std::wstring(argument.begin(), argument.end());

    PROCESS_INFORMATION pi{};
    BOOL started;
    {
        // The child's ends are inheritable only while one of our starts runs, and our starts take
        // turns, so no helper of ours gets another's ends whatever the system makes of the list.
        static SRWLOCK starting = SRWLOCK_INIT;
        Lock held(starting);
        SetHandleInformation(out.theirs, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        SetHandleInformation(err.theirs, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        started = CreateProcessW(exe.c_str(), &command_line[0], nullptr, nullptr, TRUE,
                                 CREATE_SUSPENDED | DETACHED_PROCESS | (listed ? EXTENDED_STARTUPINFO_PRESENT : 0),
                                 nullptr, nullptr, &si.StartupInfo, &pi);
        code = GetLastError();
        close(out.theirs);
        close(err.theirs);
    }
    if (listed) DeleteProcThreadAttributeList(attributes);
    if (!started) return start_error(program, exe, "start", code);
    child.process = pi.hProcess;
    child.pid = pi.dwProcessId;
    if (!AssignProcessToJobObject(job, pi.hProcess)) {
        code = GetLastError();
        TerminateProcess(pi.hProcess, 1);
        WaitForSingleObject(pi.hProcess, INFINITE);
        CloseHandle(pi.hThread);
        return start_error(program, exe, "put in its job", code);
    }
    if (ResumeThread(pi.hThread) == DWORD(-1)) {
        code = GetLastError();
        TerminateProcess(pi.hProcess, 1);
        WaitForSingleObject(pi.hProcess, INFINITE);
        CloseHandle(pi.hThread);
        return start_error(program, exe, "resume", code);
    }
    CloseHandle(pi.hThread);
    return Result<Child>(std::move(child));
}

// Whatever the pipe holds now, up to `limit` bytes in all; never waits for more.
inline void drain(HANDLE pipe, std::string& into, std::size_t limit) {
    char buffer[4096];
    for (;;) {
        DWORD available = 0;
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) || available == 0) return;
        OVERLAPPED ov{};
        DWORD got = 0;
        const DWORD want = available < sizeof buffer ? available : DWORD(sizeof buffer);
        if (!ReadFile(pipe, buffer, want, nullptr, &ov) && GetLastError() != ERROR_IO_PENDING) return;
        if (!GetOverlappedResult(pipe, &ov, &got, TRUE) || got == 0) return;
        if (into.size() < limit) into.append(buffer, got < limit - into.size() ? got : limit - into.size());
    }
}

inline std::uint32_t exit_status(HANDLE process) {
    DWORD status = 1;
    GetExitCodeProcess(process, &status);
    return status;
}

// --- the probe: one run at a time per program path, shared by the calls made meanwhile ---

constexpr ULONGLONG never = ~ULONGLONG(0);

struct ProbeSlot {
    std::wstring exe;
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE changed = CONDITION_VARIABLE_INIT;
    std::uint64_t started = 0;
    bool running = false;
    // The last deadline among the calls waiting for the next run; 0 for none.
    ULONGLONG latest = 0;
    std::uint64_t finished = 0;
    std::optional<Result<std::string>> answer;
};

inline ProbeSlot& probe_slot(const std::wstring& exe) {
    static SRWLOCK lock = SRWLOCK_INIT;
    // Slots live as long as the process: one per program path, which an app has one or two of.
    static std::vector<ProbeSlot*>* slots = nullptr;
    Lock held(lock);
    if (!slots) slots = new std::vector<ProbeSlot*>();
    for (ProbeSlot* s : *slots)
        if (s->exe == exe) return *s;
    ProbeSlot* s = new ProbeSlot();
    s->exe = exe;
    slots->push_back(s);
    return *s;
}

// One run, terminated after `left` ms (never: not at all); `timeout` is the limit its error names.
inline Result<std::string> run_probe_once(const std::wstring& exe, ULONGLONG left, std::chrono::milliseconds timeout) {
    Result<Child> started = start_child(Program::probe, exe, "");
    if (!started) return started.error();
    Child& child = started.value();
    const DWORD wait = left == never ? INFINITE : left >= INFINITE ? INFINITE - 1 : DWORD(left);
    const bool ended = WaitForSingleObject(child.process, wait) == WAIT_OBJECT_0;
    if (!ended) {
        TerminateProcess(child.process, 1);
        WaitForSingleObject(child.process, INFINITE);
    }
    // Read once the process is gone: both outputs (one file name, one diagnostic line) are far
    // below the pipe's buffer, so the probe never waits on a full pipe.
    std::string out, err;
    drain(child.out, out, stderr_limit);
    drain(child.err, err, stderr_limit);
    return probe_result(exit_status(child.process), out, err,
                        ended ? std::nullopt : std::optional<std::chrono::milliseconds>(timeout));
}

inline Result<std::string> foreground(const ProbeOptions& options) {
    const std::wstring exe = program_path(Program::probe, options.exe, own_dir());
    const ULONGLONG start = GetTickCount64();
    const long long ms = options.timeout.count() < 0 ? 0 : options.timeout.count();
    const ULONGLONG deadline = ULONGLONG(ms) >= never - start ? never : start + ULONGLONG(ms);
    ProbeSlot& slot = probe_slot(exe);
    AcquireSRWLockExclusive(&slot.lock);
    // The run this call gets: the next one to start, never one already going.
    const std::uint64_t wanted = slot.started + 1;
    if (deadline > slot.latest) slot.latest = deadline;
    for (;;) {
        if (slot.answer && slot.finished >= wanted) {
            Result<std::string> answer = *slot.answer;
            ReleaseSRWLockExclusive(&slot.lock);
            return answer;
        }
        const ULONGLONG now = GetTickCount64();
        if (deadline != never && deadline <= now) {
            ReleaseSRWLockExclusive(&slot.lock);
            Error e = make_error(
                ErrorKind::timeout, Program::probe,
                std::string(program_name(Program::probe)) + " gave no answer within " + std::to_string(ms) + " ms");
            return e;
        }
        const ULONGLONG left = deadline == never ? never : deadline - now;
        // The waiter that waits longest starts and watches the run: nobody joins a run once it
        // has started, so its deadline is the run's last one.
        if (!slot.running && deadline >= slot.latest) {
            slot.started = wanted;
            slot.running = true;
            slot.latest = 0;
            ReleaseSRWLockExclusive(&slot.lock);
            Result<std::string> answer = run_probe_once(exe, left, options.timeout);
            AcquireSRWLockExclusive(&slot.lock);
            slot.finished = wanted;
            slot.answer = answer;
            slot.running = false;
            ReleaseSRWLockExclusive(&slot.lock);
            WakeAllConditionVariable(&slot.changed);
            return answer;
        }
        const DWORD wait = left >= INFINITE ? INFINITE - 1 : DWORD(left);
        SleepConditionVariableSRW(&slot.changed, &slot.lock, left == never ? INFINITE : wait, 0);
    }
}

// --- the watcher: a thread of the library runs the program and reads its lines ---

struct WatchState {
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE changed = CONDITION_VARIABLE_INIT;
    std::wstring exe;
    std::string argument;
    std::optional<RestartPolicy> restart;
    std::function<void(const Event&)> on_event;
    std::deque<Event> queue;
    HANDLE process = nullptr;  // the current run, for stop(); the thread closes it
    DWORD pid = 0;
    DWORD thread_id = 0;  // the library's thread, whose callback may call stop()
    bool stopping = false;
    bool done = false;
    bool down = false;
};

class WatchThread {
public:
    explicit WatchThread(std::shared_ptr<WatchState> s) : s_(std::move(s)) {}

    void run(Child first) {
        unsigned attempt = 0;
        std::optional<Child> next(std::move(first));
        std::optional<std::uint32_t> status;
        std::optional<Error> error;
        for (;;) {
            if (!next) {
                Result<Child> started = start_child(Program::watcher, s_->exe, s_->argument);
                if (!started) {
                    error = started.error();
                    break;
                }
                next.emplace(std::move(started.value()));
                install(*next);
            }
            Child child = std::move(*next);
            next.reset();
            const ULONGLONG began = GetTickCount64();
            watch(child, status, error);
            if (GetTickCount64() - began >= ULONGLONG(restart_reset.count())) attempt = 0;
            std::optional<std::chrono::milliseconds> delay;
            if (s_->restart && error) delay = restart_delay(*s_->restart, attempt + 1, *error);
            if (!delay) break;
            ++attempt;
            Event e;
            e.type = Event::Type::restart;
            e.attempt = attempt;
            e.delay = *delay;
            e.error = error;
            send(std::move(e));
            if (wait_or_stop(*delay)) {
                error.reset();
                break;
            }
            status.reset();
            error.reset();
        }
        Event last;
        last.type = Event::Type::exit;
        last.status = status;
        last.error = error;
        send(std::move(last));
        Lock held(s_->lock);
        s_->done = true;
        s_->pid = 0;
        WakeAllConditionVariable(&s_->changed);
    }

    // The run that stop() is to end from now on.
    void install(const Child& child) {
        Lock held(s_->lock);
        s_->process = child.process;
        s_->pid = child.pid;
        // A stop() that came while the program was being started finds it here.
        if (s_->stopping) TerminateProcess(child.process, 1);
    }

private:
    void send(Event e) {
        if (s_->on_event) {
            s_->on_event(e);
            return;
        }
        Lock held(s_->lock);
        s_->queue.push_back(std::move(e));
        WakeAllConditionVariable(&s_->changed);
    }

    void report(Change change, const std::string& line, bool from_key) {
        Event e;
        if (change == Change::down) {
            e.type = Event::Type::down;
        } else if (change == Change::up) {
            e.type = Event::Type::up;
            e.from_key = from_key;
        } else {
            e.type = Event::Type::unexpected;
            std::string shown;
            for (char c : line) shown += (c >= 0x20 && c < 0x7f) ? std::string(1, c) : "\\x" + to_hex(c);
            e.error = make_error(
                ErrorKind::output, Program::watcher,
                std::string(program_name(Program::watcher)) + " wrote an unexpected line: \"" + shown + "\"");
        }
        {
            Lock held(s_->lock);
            if (s_->stopping && change != Change::up) return;
            if (change != Change::unexpected) s_->down = change == Change::down;
        }
        send(std::move(e));
    }

    static std::string to_hex(char c) {
        static const char digits[] = "0123456789abcdef";
        const unsigned char u = static_cast<unsigned char>(c);
        return std::string{digits[u >> 4], digits[u & 15]};
    }

    bool stopping() {
        Lock held(s_->lock);
        return s_->stopping;
    }

    // One run, read until its process ends: its exit status, and why it ended unless asked to.
    void watch(Child& child, std::optional<std::uint32_t>& status, std::optional<Error>& error) {
        KeyState key;
        LineSplitter lines;
        auto on_line = [&](std::string line) {
            if (stopping()) return;
            const Change change = key.line(line);
            report(change, line, true);
        };
        HANDLE read_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        char buffer[256];
        for (bool open = read_done != nullptr; open;) {
            // ReadFile itself makes the event nonsignaled before it starts (OVERLAPPED's hEvent):
            // no ResetEvent, one call to the system less on the way of each line.
            OVERLAPPED ov{};
            ov.hEvent = read_done;
            if (!ReadFile(child.out, buffer, sizeof buffer, nullptr, &ov) && GetLastError() != ERROR_IO_PENDING) break;
            HANDLE both[2] = {read_done, child.process};
            const DWORD which = WaitForMultipleObjects(2, both, FALSE, INFINITE);
            if (which != WAIT_OBJECT_0) {
                // The process is gone: what it wrote is in the pipe already.
                CancelIoEx(child.out, &ov);
                open = false;
            }
            DWORD got = 0;
            if (GetOverlappedResult(child.out, &ov, &got, TRUE) && got) {
                lines.push(buffer, got, on_line);
            } else if (open) {
                break;
            }
        }
        if (read_done) CloseHandle(read_done);
        WaitForSingleObject(child.process, INFINITE);
        std::string rest;
        drain(child.out, rest, stderr_limit);
        lines.push(rest.data(), rest.size(), on_line);
        lines.finish(on_line);
        status = exit_status(child.process);
        std::string err;
        drain(child.err, err, stderr_limit);
        if (key.end()) report(Change::up, "", false);
        bool asked;
        {
            Lock held(s_->lock);
            s_->process = nullptr;
            s_->pid = 0;
            asked = s_->stopping;
        }
        if (asked)
            error.reset();
        else
            error = watcher_error(*status, err, s_->argument);
    }

    // The restart's wait; gives whether stop() came meanwhile.
    bool wait_or_stop(std::chrono::milliseconds delay) {
        const ULONGLONG until = GetTickCount64() + ULONGLONG(delay.count());
        Lock held(s_->lock);
        while (!s_->stopping) {
            const ULONGLONG now = GetTickCount64();
            if (now >= until) return false;
            SleepConditionVariableSRW(&s_->changed, &s_->lock, DWORD(until - now), 0);
        }
        return true;
    }

    std::shared_ptr<WatchState> s_;
};

struct ThreadStart {
    std::shared_ptr<WatchState> state;
    Child first;
};

inline DWORD WINAPI watch_thread_main(void* param) {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(param));
    {
        Lock held(start->state->lock);
        start->state->thread_id = GetCurrentThreadId();
    }
    WatchThread thread(start->state);
    thread.run(std::move(start->first));
    return 0;
}

}  // namespace detail
#else
namespace detail {
struct WatchState {};
}  // namespace detail
#endif

// Runs the probe: the lower-cased file name of the executable that owns the foreground window,
// e.g. "editor.exe", or "" when Windows gave no answer. Blocks until the answer comes or the
// call's own limit is up. A call made while a run of the same program goes on waits for the next
// run, which every call made meanwhile shares; each keeps its own limit. Safe from any thread.
inline Result<std::string> foreground(const ProbeOptions& options = {}) {
#if defined(_WIN32)
    return detail::foreground(options);
#else
    (void)options;
    return detail::platform_error(Program::probe);
#endif
}

class KeyWatcher;
// Starts watching the key with this virtual-key code, 1 to 255. A code outside that range, a
// program that cannot be started and a system that is not Windows are errors here; whatever
// happens later arrives as events.
inline Result<KeyWatcher> watch_key(int vk, WatchOptions options = {});

// A running key watcher. Its events come from next() (or go to WatchOptions::on_event) until
// Type::exit. stop(), or the destructor, ends the watcher and returns once its process is gone.
class KeyWatcher {
public:
    KeyWatcher(KeyWatcher&& other) noexcept { swap(other); }
    KeyWatcher& operator=(KeyWatcher&& other) noexcept {
        KeyWatcher gone(std::move(*this));
        swap(other);
        return *this;
    }
    KeyWatcher(const KeyWatcher&) = delete;
    KeyWatcher& operator=(const KeyWatcher&) = delete;
    ~KeyWatcher() {
        stop();
#if defined(_WIN32)
        if (thread_) {
            // From the callback, on the library's own thread: it ends once the callback returns.
            if (GetThreadId(thread_) != GetCurrentThreadId()) WaitForSingleObject(thread_, INFINITE);
            CloseHandle(thread_);
        }
#endif
    }

    // The next event, waiting for it up to `wait`; none when the wait is over first, or once
    // the exit event has been taken.
    std::optional<Event> next(std::chrono::milliseconds wait = std::chrono::milliseconds::max()) {
#if defined(_WIN32)
        if (!state_) return std::nullopt;
        detail::WatchState& s = *state_;
        const ULONGLONG start = GetTickCount64();
        const long long ms = wait.count() < 0 ? 0 : wait.count();
        detail::Lock held(s.lock);
        for (;;) {
            if (!s.queue.empty()) {
                Event e = std::move(s.queue.front());
                s.queue.pop_front();
                return e;
            }
            if (s.done) return std::nullopt;
            const ULONGLONG spent = GetTickCount64() - start;
            if (spent >= ULONGLONG(ms)) return std::nullopt;
            const ULONGLONG left = ULONGLONG(ms) - spent;
            SleepConditionVariableSRW(&s.changed, &s.lock, left >= INFINITE ? INFINITE - 1 : DWORD(left), 0);
        }
#else
        (void)wait;
        return std::nullopt;
#endif
    }

    // Ends the watcher (closing its pipe would not), or cancels a restart's wait, and returns
    // once the process is gone. The events end with a final up, if the key was down, and an exit
    // with no error. Does nothing when the watcher is over already. Safe from any thread.
    void stop() {
#if defined(_WIN32)
        if (!state_) return;
        detail::WatchState& s = *state_;
        detail::Lock held(s.lock);
        s.stopping = true;
        if (s.process) TerminateProcess(s.process, 1);
        WakeAllConditionVariable(&s.changed);
        // From the callback, on the library's own thread: the end comes once it returns.
        if (s.thread_id == GetCurrentThreadId()) return;
        while (!s.done) SleepConditionVariableSRW(&s.changed, &s.lock, INFINITE, 0);
#endif
    }

    // Whether the key is down, as the events sent so far tell it.
    bool is_down() const {
#if defined(_WIN32)
        if (!state_) return false;
        detail::Lock held(state_->lock);
        return state_->down;
#else
        return false;
#endif
    }

    // The process id of the current run; 0 when none runs.
    std::uint32_t pid() const {
#if defined(_WIN32)
        if (!state_) return 0;
        detail::Lock held(state_->lock);
        return state_->pid;
#else
        return 0;
#endif
    }

private:
    friend Result<KeyWatcher> watch_key(int vk, WatchOptions options);
    KeyWatcher() = default;
    void swap(KeyWatcher& other) noexcept {
        std::swap(state_, other.state_);
#if defined(_WIN32)
        std::swap(thread_, other.thread_);
#endif
    }

    std::shared_ptr<detail::WatchState> state_;
#if defined(_WIN32)
    HANDLE thread_ = nullptr;
#endif
};

inline Result<KeyWatcher> watch_key(int vk, WatchOptions options) {
    Result<std::string> argument = detail::check_key(vk);
    if (!argument) return argument.error();
#if defined(_WIN32)
    const std::wstring exe = detail::program_path(Program::watcher, options.exe, detail::own_dir());
    Result<detail::Child> first = detail::start_child(Program::watcher, exe, argument.value());
    if (!first) return first.error();
    auto state = std::make_shared<detail::WatchState>();
    state->exe = exe;
    state->argument = argument.value();
    state->restart = options.restart;
    state->on_event = std::move(options.on_event);
    state->process = first.value().process;
    state->pid = first.value().pid;
    auto* start = new detail::ThreadStart{state, std::move(first.value())};
    HANDLE thread = CreateThread(nullptr, 0, detail::watch_thread_main, start, 0, nullptr);
    if (!thread) {
        // Without its thread nobody would end the program: end it here.
        const DWORD code = GetLastError();
        TerminateProcess(start->first.process, 1);
        WaitForSingleObject(start->first.process, INFINITE);
        delete start;
        return detail::start_error(Program::watcher, exe, "start a thread for", code);
    }
    KeyWatcher watcher;
    watcher.state_ = std::move(state);
    watcher.thread_ = thread;
    return Result<KeyWatcher>(std::move(watcher));
#else
    (void)options;
    return detail::platform_error(Program::watcher);
#endif
}

}  // namespace desktop_native_helpers
