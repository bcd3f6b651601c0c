// job_parent: a minimal Windows parent for the two helpers, on packages/cpp's header: runs the
// probe once, then watches a key, prints the watcher's events as they arrive and stops it. The
// library starts every helper in the process's kill-on-close job, so a parent that crashes takes
// its watcher along.
//
// job_parent.exe [--press] [--crash] <tarvel_foreground.exe> <zol_ptt_hook.exe> <vk> [<read_ms>]
//   --press  stand in for the user: hold the key down until the watcher says DOWN, then let it go
//   --crash  end this process abruptly once the watcher runs, closing nothing by hand
// job_parent.exe --gone <pid>
//   waits up to 5 s for the process <pid> to be gone; exit 0 when it is, 1 when it is still there
//
// Prints one line per step; exits 0 when every step went as described, 1 otherwise.
#include "desktop_native_helpers.hpp"

#include <string>
#include <vector>

namespace dnh = desktop_native_helpers;
using std::chrono::milliseconds;

namespace {

void say(const std::string& line) {
    const std::string text = line + "\n";
    DWORD done = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), DWORD(text.size()), &done, nullptr);
}

void send_key(WORD vk, bool up) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = vk;
    input.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    SendInput(1, &input, sizeof input);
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

// The event as one line, with the time since the watcher started.
void print(const dnh::Event& e, ULONGLONG started) {
    static const char* names[] = {"DOWN", "UP", "RESTART", "UNEXPECTED", "EXIT"};
    std::string line = "line +" + std::to_string(GetTickCount64() - started) + "ms " + names[int(e.type)];
    if (e.error) line += " (" + e.error->message + ")";
    say(line);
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
    const int vk = _wtoi(args[2].c_str());
    const milliseconds read_ms(args.size() == 4 ? _wtoi(args[3].c_str()) : 500);

    dnh::ProbeOptions probe;
    probe.exe = args[0];
    auto name = dnh::foreground(probe);
    if (!name) {
        say("FAILED probe: " + name.error().message);
        return 1;
    }
    say("probe exit=0 answer=\"" + name.value() + "\"");

    dnh::WatchOptions options;
    options.exe = args[1];
    auto watcher = dnh::watch_key(vk, options);
    if (!watcher) {
        say("FAILED watcher: " + watcher.error().message);
        return 1;
    }
    dnh::KeyWatcher& ptt = watcher.value();
    const ULONGLONG started = GetTickCount64();
    const std::uint32_t pid = ptt.pid();
    say("watcher pid=" + std::to_string(pid) + " running in a kill-on-close job");

    if (crash) {
        // As a crash would: the system closes every handle of this process, the job's last one too.
        TerminateProcess(GetCurrentProcess(), 3);
    }
    bool ok = true;
    if (press) {
        // Held until seen: the watcher samples the key, so a press shorter than its pause can be missed.
        send_key(WORD(vk), false);
        auto down = ptt.next(milliseconds(10000));
        if (down) print(*down, started);
        send_key(WORD(vk), true);
        auto up = ptt.next(milliseconds(10000));
        if (up) print(*up, started);
        ok = down && down->type == dnh::Event::Type::down && up && up->type == dnh::Event::Type::up && up->from_key;
        if (!ok) say("FAILED no DOWN and UP within 10 s of the press");
    }
    // The watcher never ends by itself: any event now is a failure.
    if (auto e = ptt.next(read_ms)) {
        print(*e, started);
        say("FAILED the watcher ended by itself");
        return 1;
    }
    ptt.stop();
    const auto exit = ptt.next(milliseconds(0));
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    const bool gone = !process || WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    if (process) CloseHandle(process);
    if (!gone || !exit || exit->type != dnh::Event::Type::exit || exit->error) {
        say("FAILED the watcher still runs after stop(), or its exit event is missing");
        return 1;
    }
    say("stopped: the watcher is gone, exit=" + std::to_string(exit->status.value_or(0)));
    return ok ? 0 : 1;
}
