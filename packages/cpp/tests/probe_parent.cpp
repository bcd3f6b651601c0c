// probe_parent.exe <probe exe> <runs> <report file>: the probe through foreground() from a parent
// that tests/cpp.sh builds twice, as a console program and as a GUI program, under one file name.
// The console one makes sure it has a console: Wine gives a program started with its output in a
// file a console handle that CONOUT$ does not open on, and AllocConsole fails until it is freed.
// It puts a window of its own in front, so the answer is its own name, and writes one line:
//   console=<yes|no> front=<yes|no> answers=<each distinct answer> job=<processes the job got>
//   conhosts=<console hosts that appeared meanwhile>
// A console host started for a child joins the child's job, so job= counts it too.
#include "desktop_native_helpers.hpp"

#include <tlhelp32.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

namespace dnh = desktop_native_helpers;

namespace {

std::set<DWORD> conhosts() {
    std::set<DWORD> pids;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return pids;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snap, &entry); more; more = Process32NextW(snap, &entry))
        if (_wcsicmp(entry.szExeFile, L"conhost.exe") == 0) pids.insert(entry.th32ProcessID);
    CloseHandle(snap);
    return pids;
}

DWORD job_total() {
    DWORD code = 0;
    HANDLE job = dnh::detail::process_job(code);
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
    if (!job || !QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info, nullptr))
        return DWORD(-1);
    return info.TotalProcesses;
}

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
    return out;
}

bool in_front() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"probe_parent";
    RegisterClassW(&wc);
    HWND window = CreateWindowW(L"probe_parent", L"probe parent", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200, 100,
                                nullptr, nullptr, wc.hInstance, nullptr);
    for (int i = 0; window && i < 100 && GetForegroundWindow() != window; ++i) {
        SetForegroundWindow(window);
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        if (GetForegroundWindow() != window) Sleep(30);
    }
    return window && GetForegroundWindow() == window;
}

// CONOUT$ opens only in a process attached to a console (Wine 8 has no GetConsoleProcessList).
bool has_console() {
    HANDLE h = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    const std::string probe = argv[1];
    const int runs = std::atoi(argv[2]);
    const auto* image = reinterpret_cast<const BYTE*>(GetModuleHandleW(nullptr));
    const auto* nt =
        reinterpret_cast<const IMAGE_NT_HEADERS*>(image + reinterpret_cast<const IMAGE_DOS_HEADER*>(image)->e_lfanew);
    if (nt->OptionalHeader.Subsystem == IMAGE_SUBSYSTEM_WINDOWS_CUI && !has_console()) {
        FreeConsole();
        AllocConsole();
        // Its window would take the foreground from ours.
        if (HWND window = GetConsoleWindow()) ShowWindow(window, SW_HIDE);
    }
    const bool console = has_console();
    const bool front = in_front();

    const std::set<DWORD> before = conhosts();
    const DWORD job_before = job_total();
    std::set<DWORD> appeared;
    std::atomic<bool> done{false};
    // A console host outlives its program by some milliseconds: polled often, none goes unseen.
    std::thread watch([&] {
        while (!done) {
            for (DWORD pid : conhosts())
                if (!before.count(pid)) appeared.insert(pid);
            Sleep(1);
        }
    });
    std::set<std::string> answers;
    for (int i = 0; i < runs; ++i) {
        auto name = dnh::foreground({std::wstring(probe.begin(), probe.end()), std::chrono::milliseconds(30000)});
        if (name)
            answers.insert("ok:" + hex(name.value()));
        else
            answers.insert("error:" + name.error().message);
    }
    // A host outlives its program by some milliseconds, the last run's too.
    Sleep(500);
    done = true;
    watch.join();

    std::string line =
        std::string("console=") + (console ? "yes" : "no") + " front=" + (front ? "yes" : "no") + " answers=";
    for (const std::string& a : answers) line += a + ";";
    line += " job=" + std::to_string(job_total() - job_before) + " conhosts=" + std::to_string(appeared.size()) + "\n";
    FILE* report = std::fopen(argv[3], "wb");
    if (!report) return 1;
    std::fputs(line.c_str(), report);
    std::fclose(report);
    return 0;
}
