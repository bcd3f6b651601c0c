// Windows parent for the foreground probe: puts a window in the foreground, starts a program as a parent does and
// reports its output bytes and exit status.
//
// probe_parent.exe [options] run <exe> [<raw argument text>...]
// probe_parent.exe [options] bench <runs> <exe> <exe>...   (run in turn; figures per program, ratios of the first to
// each) probe_parent.exe soak <runs> <exe> <window exe>...   (runs <exe> while another thread keeps moving the
//                  foreground between the windows of the window programs; counts the answers)
// options:
//   --window <exe>   start <exe>, wait for its top-level window and make it the foreground window first
//   --close-window   then end that program again and wait until no window has the foreground
//   --console        the child shares the parent's console instead of getting pipes
//   --report <file>  write the report there instead of on standard output
//   --stderr <null|invalid>  the child's standard error is a null handle or INVALID_HANDLE_VALUE, not a pipe
// run reports one line: "foreground=<ok|desktop|none|pid:N> exit=<status> out=<hex> err=<hex>".
// soak reports "runs=N moves=<foreground moves made> stderr_runs=<runs that wrote on standard error>",
// then one "status=<status> count=N" line per exit status and one "answer=<hex> count=N" per answer.
// The parent exits 0 when it could run the child, 1 when the harness itself failed.
#include <windows.h>

#include "parent.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

std::wstring report_path;

void write_text(HANDLE h, const std::string& text) { write_handle(h, text.data(), text.size()); }

// Window programs and children, all in the job, end on every way out, so that a failed run leaves no
// window program to hold the foreground.
[[noreturn]] void fail(const std::string& why) {
    parent_stop();
    write_text(GetStdHandle(STD_ERROR_HANDLE), "probe_parent: " + why + "\n");
    ExitProcess(1);
}

std::string hex(const std::string& bytes) {
    Text t;
    t.hex(bytes.data(), bytes.size());
    return std::string(t.bytes ? t.bytes : "", t.n);
}

void report(const std::string& text) {
    if (report_path.empty()) {
        write_text(GetStdHandle(STD_OUTPUT_HANDLE), text);
        return;
    }
    HANDLE f =
        CreateFileW(report_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return;
    write_text(f, text);
    CloseHandle(f);
}

// The window program, started in its own folder and put in the foreground; ended by the destructor.
class Window : public WindowProgram {
public:
    explicit Window(const std::wstring& exe) {
        size_t cut = exe.find_last_of(L"\\/");
        std::wstring dir = cut == std::wstring::npos ? L"" : exe.substr(0, cut);
        const WText path(exe.c_str());
        switch (show(path, quoted(path), dir.empty() ? nullptr : dir.c_str(), 0, 10000)) {
            case Shown::ok:
                return;
            case Shown::not_started:
                fail("cannot start the window program, error " + std::to_string(error));
            case Shown::no_window:
                fail("the window program showed no top-level window");
            case Shown::not_foreground:
                fail("the window did not become the foreground window");
        }
    }
};

std::string foreground_state(HWND expected) {
    HWND h = GetForegroundWindow();
    if (!h) return "none";
    if (h == expected) return "ok";
    if (h == GetDesktopWindow()) return "desktop";
    DWORD pid = 0;
    GetWindowThreadProcessId(h, &pid);
    return "pid:" + std::to_string(pid);
}

struct ChildResult {
    DWORD exit_status;
    std::string out;
    std::string err;
};

// The child's standard error: a pipe like its standard output, or no usable handle at all.
enum class ErrorHandle { pipe, null, invalid };

std::string bytes_of(Reader& r) { return std::string(r.bytes ? r.bytes : "", r.size()); }

// Starts the program the way the desktop application does: raw command line, standard output and
// error anonymous pipes, no standard input; or, with console, sharing this process's console.
ChildResult run_child(const std::wstring& exe, const std::wstring& args, bool console,
                      ErrorHandle error = ErrorHandle::pipe) {
    std::wstring cmd = L"\"" + exe + L"\"";
    if (!args.empty()) cmd += L" " + args;
    const Handles handles = console                      ? Handles::shared
                            : error == ErrorHandle::pipe ? Handles::pipes
                                                         : Handles::error_given;
    Child child;
    if (DWORD e = child.start(WText(exe.c_str()), WText(cmd.c_str()), handles, 0,
                              error == ErrorHandle::invalid ? INVALID_HANDLE_VALUE : nullptr))
        fail("cannot start the program, error " + std::to_string(e));
    if (!child.exited_within(30000)) fail("the program did not end within 30 s");
    child.end(INFINITE);
    return ChildResult{child.status(), bytes_of(child.out), bytes_of(child.err)};
}

// Time from CreateProcessW to the end of the wait, with standard output a pipe read to its end.
double timed_run_us(const std::wstring& exe, double tick_us) {
    LARGE_INTEGER a, b;
    QueryPerformanceCounter(&a);
    run_child(exe, L"", false);
    QueryPerformanceCounter(&b);
    return static_cast<double>(b.QuadPart - a.QuadPart) * tick_us;
}

double median_of(std::vector<double> t) {
    std::sort(t.begin(), t.end());
    return t.size() % 2 ? t[t.size() / 2] : (t[t.size() / 2 - 1] + t[t.size() / 2]) / 2;
}

double mean_of(const std::vector<double>& t) {
    double sum = 0;
    for (double x : t) sum += x;
    return sum / t.size();
}

std::string base_name(const std::wstring& path) {
    std::string s;
    for (wchar_t c : path.substr(path.find_last_of(L"\\/") + 1)) s += c < 128 ? static_cast<char>(c) : '?';
    return s;
}

std::string figures(const std::wstring& exe, const std::vector<double>& t) {
    auto us = [](double x) { return std::to_string(static_cast<long long>(x + 0.5)); };
    return base_name(exe) + " runs=" + std::to_string(t.size()) + " mean_us=" + us(mean_of(t)) +
           " median_us=" + us(median_of(t)) + " min_us=" + us(*std::min_element(t.begin(), t.end())) +
           " max_us=" + us(*std::max_element(t.begin(), t.end())) + "\n";
}

std::string ratio(double a, double b) {
    int r = static_cast<int>(a / b * 1000 + 0.5);
    return std::to_string(r / 1000) + "." + std::to_string(r % 1000 / 100) + std::to_string(r % 100 / 10) +
           std::to_string(r % 10);
}

// Moves the foreground from window to window until told to stop, at uneven intervals of 10 to 40 ms:
// a few moves within each run made meanwhile, falling at every point of it.
struct Flipper {
    std::vector<HWND> windows;
    std::atomic<bool> stop{false};
    long moves = 0;
};

DWORD WINAPI flip(void* p) {
    auto* f = static_cast<Flipper*>(p);
    unsigned seed = 12345;
    for (size_t k = 0; !f->stop; ++k) {
        if (SetForegroundWindow(f->windows[k % f->windows.size()])) ++f->moves;
        seed = seed * 1103515245 + 12345;
        Sleep(10 + (seed >> 16) % 31);
    }
    return 0;
}

std::string soak(int runs, const std::wstring& exe, const std::vector<std::wstring>& window_exes) {
    std::vector<std::unique_ptr<Window>> programs;
    Flipper flipper;
    for (const auto& w : window_exes) {
        programs.push_back(std::make_unique<Window>(w));
        flipper.windows.push_back(programs.back()->hwnd);
    }
    HANDLE thread = CreateThread(nullptr, 0, flip, &flipper, 0, nullptr);
    if (!thread) fail("cannot start the thread that moves the foreground");
    std::map<DWORD, int> statuses;
    std::map<std::string, int> answers;
    int stderr_runs = 0;
    for (int k = 0; k < runs; ++k) {
        ChildResult r = run_child(exe, L"", false);
        ++statuses[r.exit_status];
        ++answers[r.out];
        if (!r.err.empty()) ++stderr_runs;
    }
    flipper.stop = true;
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    std::string text = "runs=" + std::to_string(runs) + " moves=" + std::to_string(flipper.moves) +
                       " stderr_runs=" + std::to_string(stderr_runs) + "\n";
    for (const auto& [status, n] : statuses)
        text += "status=" + std::to_string(status) + " count=" + std::to_string(n) + "\n";
    for (const auto& [answer, n] : answers) text += "answer=" + hex(answer) + " count=" + std::to_string(n) + "\n";
    return text;
}

void usage() {
    fail(
        "usage: probe_parent [--window EXE [--close-window]] [--console] [--report FILE] [--stderr null|invalid] run "
        "EXE [ARGS...] | bench RUNS EXE EXE... | soak RUNS EXE WINDOW_EXE...");
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    std::wstring window_exe;
    bool close_window = false, console = false;
    ErrorHandle error = ErrorHandle::pipe;
    int i = 1;
    for (; i < argc && argv[i][0] == L'-' && argv[i][1] == L'-'; ++i) {
        std::wstring o = argv[i];
        if (o == L"--window" && i + 1 < argc)
            window_exe = argv[++i];
        else if (o == L"--report" && i + 1 < argc)
            report_path = argv[++i];
        else if (o == L"--close-window")
            close_window = true;
        else if (o == L"--console")
            console = true;
        else if (o == L"--stderr" && i + 1 < argc) {
            std::wstring handle = argv[++i];
            if (handle == L"null")
                error = ErrorHandle::null;
            else if (handle == L"invalid")
                error = ErrorHandle::invalid;
            else
                usage();
        } else
            usage();
    }
    if (i >= argc) usage();
    std::wstring mode = argv[i++];

    std::optional<Window> window;
    if (!window_exe.empty()) window.emplace(window_exe);
    HWND expected = window ? window->hwnd : nullptr;
    if (window && close_window) {
        window->end();
        for (int k = 0; k < 100 && GetForegroundWindow(); ++k) Sleep(30);
    }

    if (mode == L"run" && i < argc) {
        std::wstring exe = argv[i++];
        std::wstring args;
        for (; i < argc; ++i) args += (args.empty() ? L"" : L" ") + std::wstring(argv[i]);
        std::string state = foreground_state(expected);
        ChildResult r = run_child(exe, args, console, error);
        report("foreground=" + state + " exit=" + std::to_string(r.exit_status) + " out=" + hex(r.out) +
               " err=" + hex(r.err) + "\n");
    } else if (mode == L"bench" && i + 2 < argc) {
        int runs = _wtoi(argv[i++]);
        std::vector<std::wstring> exes(argv + i, argv + argc);
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        double tick_us = 1e6 / static_cast<double>(f.QuadPart);
        std::string state = foreground_state(expected);
        for (const auto& exe : exes) timed_run_us(exe, tick_us);  // every image warm in the cache first
        std::vector<std::vector<double>> times(exes.size());
        for (int k = 0; k < runs; ++k)
            for (size_t e = 0; e < exes.size(); ++e) times[e].push_back(timed_run_us(exes[e], tick_us));
        std::string text = "foreground=" + state + "\n";
        for (size_t e = 0; e < exes.size(); ++e) text += figures(exes[e], times[e]);
        for (size_t e = 1; e < exes.size(); ++e)
            text += "ratio " + base_name(exes[0]) + "/" + base_name(exes[e]) +
                    " median=" + ratio(median_of(times[0]), median_of(times[e])) +
                    " mean=" + ratio(mean_of(times[0]), mean_of(times[e])) + "\n";
        report(text);
    } else if (mode == L"soak" && i + 2 < argc) {
        int runs = _wtoi(argv[i++]);
        std::wstring exe = argv[i++];
        report(soak(runs, exe, std::vector<std::wstring>(argv + i, argv + argc)));
    } else {
        usage();
    }
    return 0;
}
