// job_parent: a minimal Windows parent for the two helpers: runs the probe once, keeps the key watcher in a
// kill-on-close job object, reads its lines as they arrive and ends it by closing the job.
//
// job_parent.exe [--press] [--crash] <tarvel_foreground.exe> <zol_ptt_hook.exe> <vk> [<read_ms>]
//   --press  stand in for the user: hold the key down until the watcher says DOWN, then let it go
//   --crash  end this process abruptly once the watcher runs, closing nothing by hand
// job_parent.exe --gone <pid>
//   waits up to 5 s for the process <pid> to be gone; exit 0 when it is, 1 when it is still there
//
// Prints one line per step; exits 0 when every step went as described, 1 otherwise.
#include <windows.h>

#include <string>
#include <vector>

namespace {

void say(const std::string& line) {
    const std::string text = line + "\n";
    DWORD done = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), DWORD(text.size()), &done, nullptr);
}

[[noreturn]] void fail(const std::string& what) {
    say("FAILED " + what + " (error " + std::to_string(GetLastError()) + ")");
    ExitProcess(1);
}

std::string utf8(const std::wstring& s) {
    if (s.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0, nullptr, nullptr);
    std::string out(size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, s.data(), int(s.size()), out.data(), n, nullptr, nullptr);
    return out;
}

struct Pipe {
    HANDLE read = nullptr;
    HANDLE write = nullptr;
};

// Only the child's end is inheritable.
Pipe make_pipe() {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    Pipe p;
    if (!CreatePipe(&p.read, &p.write, &sa, 0)) fail("CreatePipe");
    SetHandleInformation(p.read, HANDLE_FLAG_INHERIT, 0);
    return p;
}

// Starts the program suspended, so that it can join the job before it runs a single instruction.
// Standard output and standard error are pipes, there is no standard input, and the child inherits
// exactly these two handles: a pipe end inherited by some other child would keep the pipe open.
// CREATE_NO_WINDOW keeps a console program from getting a console window of its own.
PROCESS_INFORMATION start_suspended(const std::wstring& exe, const std::wstring& args, HANDLE out, HANDLE err) {
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = nullptr;
    si.StartupInfo.hStdOutput = out;
    si.StartupInfo.hStdError = err;
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) fail("InitializeProcThreadAttributeList");
    HANDLE inherited[2] = {out, err};
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                                   nullptr, nullptr))
        fail("UpdateProcThreadAttribute");
    si.lpAttributeList = attributes;
    std::wstring command_line = L"\"" + exe + L"\"" + (args.empty() ? L"" : L" " + args);
    PROCESS_INFORMATION pi{};
    const BOOL started = CreateProcessW(exe.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                        CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                                        nullptr, &si.StartupInfo, &pi);
    DeleteProcThreadAttributeList(attributes);
    if (!started) fail("CreateProcessW " + utf8(exe));
    return pi;
}

// A job whose processes all end when its last handle closes: on CloseHandle, or when this process
// ends in any way at all, a crash included. The handle is not inheritable, so no child holds it open.
HANDLE make_kill_on_close_job() {
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (!job) fail("CreateJobObjectW");
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits))
        fail("SetInformationJobObject");
    return job;
}

void start_in_job(HANDLE job, const PROCESS_INFORMATION& pi) {
    if (!AssignProcessToJobObject(job, pi.hProcess)) {
        TerminateProcess(pi.hProcess, 1);
        fail("AssignProcessToJobObject");
    }
    if (ResumeThread(pi.hThread) == DWORD(-1)) fail("ResumeThread");
    CloseHandle(pi.hThread);
}

std::string read_to_end(HANDLE h) {
    std::string bytes;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got) bytes.append(buffer, got);
    return bytes;
}

// The probe: one answer per run. Its standard error carries at most one short diagnostic, so
// reading standard output to its end first cannot leave it blocked on a full pipe.
void run_probe(HANDLE job, const std::wstring& exe) {
    Pipe out = make_pipe(), err = make_pipe();
    PROCESS_INFORMATION pi = start_suspended(exe, L"", out.write, err.write);
    CloseHandle(out.write);
    CloseHandle(err.write);
    start_in_job(job, pi);
    const std::string answer = read_to_end(out.read);
    const std::string diagnostic = read_to_end(err.read);
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(pi.hProcess, &status);
    CloseHandle(pi.hProcess);
    CloseHandle(out.read);
    CloseHandle(err.read);
    say("probe exit=" + std::to_string(status) + " answer=\"" + answer + "\"" +
        (diagnostic.empty() ? "" : " stderr=\"" + diagnostic + "\""));
    if (status != 0) ExitProcess(1);
}

// The watcher's lines, as they arrive; each report is one write of a whole line, but a read may
// still return part of one, so bytes are gathered until the line feed.
struct Lines {
    HANDLE pipe;
    ULONGLONG started;
    HANDLE seen_down;
    HANDLE seen_up;
};

DWORD WINAPI read_lines(void* context) {
    auto* lines = static_cast<Lines*>(context);
    std::string pending;
    char buffer[64];
    DWORD got = 0;
    while (ReadFile(lines->pipe, buffer, sizeof buffer, &got, nullptr) && got) {
        pending.append(buffer, got);
        for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
            const std::string line = pending.substr(0, end);
            say("line +" + std::to_string(GetTickCount64() - lines->started) + "ms " + line);
            if (line == "DOWN") SetEvent(lines->seen_down);
            if (line == "UP") SetEvent(lines->seen_up);
        }
    }
    return 0;
}

void send_key(WORD vk, bool up) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = vk;
    input.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    if (SendInput(1, &input, sizeof input) != 1) fail("SendInput");
}

int wait_until_gone(DWORD pid) {
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid);
    if (!process) {
        say("process " + std::to_string(pid) + " is gone");
        return 0;
    }
    const bool gone = WaitForSingleObject(process, 5000) == WAIT_OBJECT_0;
    say("process " + std::to_string(pid) + (gone ? " is gone" : " is STILL RUNNING; terminating it"));
    if (!gone) TerminateProcess(process, 1);
    CloseHandle(process);
    return gone ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::vector<std::wstring> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == L"--gone") return wait_until_gone(DWORD(_wtoi(args[1].c_str())));
    bool press = false, crash = false;
    while (!args.empty() && (args[0] == L"--press" || args[0] == L"--crash")) {
        (args[0] == L"--press" ? press : crash) = true;
        args.erase(args.begin());
    }
    if (args.size() != 3 && args.size() != 4) {
        say("usage: job_parent.exe [--press] [--crash] <probe.exe> <watcher.exe> <vk> [<read_ms>]");
        return 1;
    }
    const std::wstring& probe = args[0];
    const std::wstring& watcher = args[1];
    const std::wstring& vk = args[2];
    const DWORD read_ms = args.size() == 4 ? DWORD(_wtoi(args[3].c_str())) : 500;

    HANDLE job = make_kill_on_close_job();
    run_probe(job, probe);

    Pipe out = make_pipe(), err = make_pipe();
    PROCESS_INFORMATION pi = start_suspended(watcher, vk, out.write, err.write);
    CloseHandle(out.write);
    CloseHandle(err.write);
    Lines lines{out.read, GetTickCount64(), CreateEventW(nullptr, TRUE, FALSE, nullptr),
                CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    start_in_job(job, pi);
    say("watcher pid=" + std::to_string(pi.dwProcessId) + " running in a kill-on-close job");
    HANDLE reader = CreateThread(nullptr, 0, read_lines, &lines, 0, nullptr);
    if (!reader) fail("CreateThread");

    if (crash) {
        // As a crash would: the system closes every handle of this process, the job's last one too.
        TerminateProcess(GetCurrentProcess(), 3);
    }
    bool ok = true;
    if (press) {
        // Held until seen: the watcher samples the key, so a press shorter than its pause can be missed.
        send_key(WORD(_wtoi(vk.c_str())), false);
        ok = WaitForSingleObject(lines.seen_down, 10000) == WAIT_OBJECT_0;
        send_key(WORD(_wtoi(vk.c_str())), true);
        ok = ok && WaitForSingleObject(lines.seen_up, 10000) == WAIT_OBJECT_0;
        if (!ok) say("FAILED no DOWN and UP within 10 s of the press");
    }
    if (WaitForSingleObject(pi.hProcess, read_ms) == WAIT_OBJECT_0) {
        DWORD status = 0;
        GetExitCodeProcess(pi.hProcess, &status);
        say("FAILED the watcher ended by itself, exit=" + std::to_string(status) + " stderr=\"" +
            read_to_end(err.read) + "\"");
        return 1;
    }

    // The watcher never ends by itself, and a closed pipe does not end it either: the parent ends it.
    CloseHandle(job);
    const bool gone = WaitForSingleObject(pi.hProcess, 5000) == WAIT_OBJECT_0;
    if (!gone) {
        say("FAILED the watcher still runs 5 s after the job was closed");
        TerminateProcess(pi.hProcess, 1);
        return 1;
    }
    DWORD status = 0;
    GetExitCodeProcess(pi.hProcess, &status);
    WaitForSingleObject(reader, INFINITE);
    say("job closed: the watcher is gone, exit=" + std::to_string(status));
    CloseHandle(reader);
    CloseHandle(pi.hProcess);
    CloseHandle(out.read);
    CloseHandle(err.read);
    return ok ? 0 : 1;
}
