// start_flags_win.exe: the probe started with each set of creation flags, timed from CreateProcessW to
// the process's end, to its output taken right after that end, and to both pipes' end of file.
//   start_flags_win.exe <runs> <probe exe>
// Prints one line per way of starting, with the console that way gives this program itself, then
// each way's ratios to the recipe (the last line's way).
//   start_flags_win.exe --console
// Prints this process's console: "console=<1 if it has one> window=<1 if it has a window> visible=<1 if shown>".
#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

struct Way {
    const char* name;
    DWORD flags;
    bool in_job;  // started suspended, put in the job, resumed through its thread handle
};

// The recipe is last: the others are measured against it.
const Way ways[] = {
    {"flags-0", 0, false},
    {"CREATE_NO_WINDOW", CREATE_NO_WINDOW, false},
    {"CREATE_NO_WINDOW+job", CREATE_NO_WINDOW, true},
    {"DETACHED_PROCESS", DETACHED_PROCESS, false},
    {"DETACHED_PROCESS+job", DETACHED_PROCESS, true},
};

struct Run {
    double exit_us, answer_us, eof_us;
    bool eof;         // both pipes reached their end within the bound
    bool host_alive;  // a conhost.exe started by the probe was still there when the probe had ended
    std::string out;
};

double tick_us;

double since(const LARGE_INTEGER& a) {
    LARGE_INTEGER b;
    QueryPerformanceCounter(&b);
    return static_cast<double>(b.QuadPart - a.QuadPart) * tick_us;
}

HANDLE job() {
    static HANDLE j = [] {
        HANDLE h = CreateJobObjectW(nullptr, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(h, JobObjectExtendedLimitInformation, &limits, sizeof limits);
        return h;
    }();
    return j;
}

// What each pipe holds once the process has ended; reading that much never waits.
void drain_into(HANDLE pipe, std::string& text) {
    char buffer[4096];
    DWORD avail = 0, got = 0;
    while (PeekNamedPipe(pipe, nullptr, 0, nullptr, &avail, nullptr) && avail &&
           ReadFile(pipe, buffer, std::min<DWORD>(avail, sizeof buffer), &got, nullptr) && got)
        text.append(buffer, got);
}

void drain(HANDLE pipe) {
    std::string ignored;
    drain_into(pipe, ignored);
}

struct Pipes {
    HANDLE out, err;
};

DWORD WINAPI read_to_end(void* p) {
    auto* pipes = static_cast<Pipes*>(p);
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(pipes->out, buffer, sizeof buffer, &got, nullptr) && got) {
    }
    while (ReadFile(pipes->err, buffer, sizeof buffer, &got, nullptr) && got) {
    }
    return 0;
}

// Wine starts the console host as the probe's child; it outlives the probe by a few milliseconds.
bool host_of(DWORD pid) {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return false;
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    bool found = false;
    for (BOOL ok = Process32FirstW(snap, &e); ok && !found; ok = Process32NextW(snap, &e))
        found = e.th32ParentProcessID == pid && lstrcmpiW(e.szExeFile, L"conhost.exe") == 0;
    CloseHandle(snap);
    return found;
}

// What the way gives a console program: this one, started again with --console.
std::string console_of(const Way& way) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE read = nullptr, write = nullptr;
    CreatePipe(&read, &write, &sa, 0);
    SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = write;
    si.hStdError = write;
    std::wstring cmd = L"\"" + std::wstring(self) + L"\" --console";
    PROCESS_INFORMATION pi{};
    std::string text;
    if (CreateProcessW(self, cmd.data(), nullptr, nullptr, TRUE, way.flags, nullptr, nullptr, &si, &pi)) {
        CloseHandle(write);
        write = nullptr;
        WaitForSingleObject(pi.hProcess, 10000);
        drain_into(read, text);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    if (write) CloseHandle(write);
    CloseHandle(read);
    return text.empty() ? "console=?" : text;
}

Run run(const Way& way, const std::wstring& exe, bool look_for_host) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    Pipes ours{};
    HANDLE out_w = nullptr, err_w = nullptr;
    CreatePipe(&ours.out, &out_w, &sa, 0);
    CreatePipe(&ours.err, &err_w, &sa, 0);
    SetHandleInformation(ours.out, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(ours.err, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = out_w;
    si.hStdError = err_w;
    std::wstring cmd = L"\"" + exe + L"\"";
    PROCESS_INFORMATION pi{};
    LARGE_INTEGER start;
    QueryPerformanceCounter(&start);
    const DWORD flags = way.flags | (way.in_job ? CREATE_SUSPENDED : 0);
    if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr, &si, &pi)) {
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), "cannot start the probe\n", 23, nullptr, nullptr);
        ExitProcess(1);
    }
    if (way.in_job) {
        AssignProcessToJobObject(job(), pi.hProcess);
        ResumeThread(pi.hThread);
    }
    CloseHandle(out_w);
    CloseHandle(err_w);
    Run r{};
    WaitForSingleObject(pi.hProcess, INFINITE);
    r.exit_us = since(start);
    drain_into(ours.out, r.out);
    drain(ours.err);
    r.answer_us = since(start);
    if (look_for_host) r.host_alive = host_of(pi.dwProcessId);
    // Bounded: a host that never lets go of the write ends must not stall the bench.
    HANDLE reader = CreateThread(nullptr, 0, read_to_end, &ours, 0, nullptr);
    r.eof = WaitForSingleObject(reader, 5000) == WAIT_OBJECT_0;
    r.eof_us = since(start);
    if (!r.eof) {
        do CancelSynchronousIo(reader);
        while (WaitForSingleObject(reader, 100) != WAIT_OBJECT_0);
    }
    CloseHandle(reader);
    CloseHandle(ours.out);
    CloseHandle(ours.err);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return r;
}

double median(std::vector<double> t) {
    std::sort(t.begin(), t.end());
    return t.size() % 2 ? t[t.size() / 2] : (t[t.size() / 2 - 1] + t[t.size() / 2]) / 2;
}

std::string ms(double us) {
    long long x = static_cast<long long>(us / 10 + 0.5);  // hundredths of a millisecond
    std::string frac = std::to_string(x % 100);
    return std::to_string(x / 100) + "." + (frac.size() < 2 ? "0" : "") + frac;
}

std::string ratio(double a, double b) {
    long long x = static_cast<long long>(a / b * 100 + 0.5);
    std::string frac = std::to_string(x % 100);
    return std::to_string(x / 100) + "." + (frac.size() < 2 ? "0" : "") + frac;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 2 && lstrcmpW(argv[1], L"--console") == 0) {
        // CONOUT$ opens only in a process attached to a console.
        HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
        HWND window = GetConsoleWindow();
        std::string text = std::string("console=") + (out != INVALID_HANDLE_VALUE ? "1" : "0") +
                           " window=" + (window ? "1" : "0") +
                           " visible=" + (window && IsWindowVisible(window) ? "1" : "0");
        WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), nullptr, nullptr);
        return 0;
    }
    if (argc != 3) {
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), "usage: start_flags_win RUNS PROBE_EXE\n", 38, nullptr, nullptr);
        return 2;
    }
    const int runs = _wtoi(argv[1]);
    const std::wstring exe = argv[2];
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    tick_us = 1e6 / static_cast<double>(f.QuadPart);
    const size_t n = sizeof ways / sizeof ways[0];
    for (const Way& w : ways) run(w, exe, false);  // the images warm in the cache first
    std::vector<std::vector<double>> exits(n), answers(n), eofs(n), tails(n);
    std::vector<int> hosts(n), no_eof(n);
    std::vector<std::string> outs(n);
    // In turn, so that a slow moment of the machine falls on every way alike; the host is looked
    // for in runs of their own, which are not timed.
    for (int k = 0; k < runs; ++k)
        for (size_t i = 0; i < n; ++i) {
            Run r = run(ways[i], exe, false);
            exits[i].push_back(r.exit_us);
            answers[i].push_back(r.answer_us);
            eofs[i].push_back(r.eof_us);
            tails[i].push_back(r.eof_us - r.exit_us);
            no_eof[i] += !r.eof;
            outs[i] = r.out;
            hosts[i] += run(ways[i], exe, true).host_alive;
        }
    std::string text;
    for (size_t i = 0; i < n; ++i)
        text += std::string(ways[i].name) + " runs=" + std::to_string(runs) + " exit_ms=" + ms(median(exits[i])) +
                " answer_ms=" + ms(median(answers[i])) + " eof_ms=" + ms(median(eofs[i])) +
                " tail_ms=" + ms(median(tails[i])) +
                " tail_max_ms=" + ms(*std::max_element(tails[i].begin(), tails[i].end())) +
                " host_after_exit=" + std::to_string(hosts[i]) + " no_eof_in_5s=" + std::to_string(no_eof[i]) +
                " out=" + (outs[i].empty() ? "-" : outs[i]) + " " + console_of(ways[i]) + "\n";
    const double best = median(answers[n - 1]);
    for (size_t i = 0; i + 1 < n; ++i)
        text += std::string("ratio ") + ways[i].name + "/" + ways[n - 1].name +
                " answer=" + ratio(median(answers[i]), best) + " eof=" + ratio(median(eofs[i]), best) + "\n";
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), nullptr, nullptr);
    return 0;
}
