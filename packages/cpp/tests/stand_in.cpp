// stand_in.exe: the programs the Windows suite needs besides the real two, one per file name
// (the suite copies this file under each name):
//   hang          never ends: a probe that gives no answer
//   slow_probe    a probe whose run takes 300 ms; it prints "<pid> <start> <end>" (performance counter)
//   chatty        a watcher that says DOWN, then a line it never writes, then waits
//   short         prints one line and ends
//   lib_parent    <watcher.exe>: starts the watcher through the library, prints its pid, waits
//   plain_parent  <watcher.exe>: the same with a plain CreateProcessW, no job
#include "desktop_native_helpers.hpp"

#include <string>

namespace {

void say(const std::string& text) {
    DWORD done = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), DWORD(text.size()), &done, nullptr);
}

LONGLONG counter() {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t.QuadPart;
}

std::wstring own_name() {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring name(path, n);
    name = name.substr(name.find_last_of(L"\\/") + 1);
    return name.substr(0, name.size() - 4);
}

int start_plain(const std::wstring& exe) {
    std::wstring command_line = L"\"" + exe + L"\" 134";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(exe.c_str(), &command_line[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                        &pi))
        return 1;
    say(std::to_string(pi.dwProcessId) + "\n");
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring mode = own_name();
    if (mode == L"hang") Sleep(INFINITE);
    if (mode == L"slow_probe") {
        const LONGLONG start = counter();
        Sleep(300);
        say(std::to_string(GetCurrentProcessId()) + " " + std::to_string(start) + " " + std::to_string(counter()));
        return 0;
    }
    if (mode == L"chatty") {
        say("DOWN\n");
        say("HELLO\n");
        Sleep(INFINITE);
    }
    if (mode == L"short") {
        say("plain\n");
        return 0;
    }
    if (argc < 2) return 2;
    if (mode == L"lib_parent") {
        desktop_native_helpers::WatchOptions options;
        options.exe = argv[1];
        auto watcher = desktop_native_helpers::watch_key(134, options);
        if (!watcher) {
            say("error " + watcher.error().message + "\n");
            return 1;
        }
        say(std::to_string(watcher.value().pid()) + "\n");
        Sleep(INFINITE);
    }
    if (mode == L"plain_parent") {
        if (start_plain(argv[1]) != 0) return 1;
        Sleep(INFINITE);
    }
    return 2;
}
