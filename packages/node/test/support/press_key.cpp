// Stands in for the user at the keyboard. With no argument it is the suites' one presser: it reads
// lines "down <vk>" and "up <vk>" on standard input, injects each with SendInput and answers "ok"
// (or "error") once the change is in the Wine server, until its input ends. A new Wine process
// starting can make Wine report a held key as up for a moment, so a run keeps one presser alive
// rather than one process per press. `press_key.exe down|up <vk>` injects one change and exits: the
// one-shot form that tests/flicker/ uses to show that effect. The key state lives in the Wine
// server, so a key stays down after either form exits. `press_key.exe console <ms>` stands in for
// the probe (report_console below).
#include <windows.h>

#include <cstring>
#include <cwchar>

namespace {

// 0 when the change was injected, 1 when SendInput refused it, 2 for a bad command.
int press(const wchar_t* how, const wchar_t* key) {
    const bool up = wcscmp(how, L"up") == 0;
    if (!up && wcscmp(how, L"down")) return 2;
    wchar_t* end = nullptr;
    const long vk = wcstol(key, &end, 10);
    if (end == key || *end || vk < 1 || vk > 255) return 2;
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = WORD(vk);
    in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    return SendInput(1, &in, sizeof in) == 1 ? 0 : 1;
}

bool answer(HANDLE out, const char* text) {
    DWORD wrote = 0;
    const DWORD size = DWORD(strlen(text));
    return WriteFile(out, text, size, &wrote, nullptr) && wrote == size;
}

// One command per line, ASCII; a line longer than the buffer is answered "error".
int serve() {
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    char line[64];
    size_t used = 0;
    bool overlong = false;
    for (;;) {
        char c;
        DWORD got = 0;
        if (!ReadFile(in, &c, 1, &got, nullptr) || got == 0) return 0;
        if (c == '\r') continue;
        if (c != '\n') {
            if (used + 1 < sizeof line)
                line[used++] = c;
            else
                overlong = true;
            continue;
        }
        line[used] = 0;
        wchar_t how[64] = {}, key[64] = {};
        int status = 2;
        if (!overlong) {
            const char* space = strchr(line, ' ');
            if (space) {
                for (size_t i = 0; line + i < space; ++i) how[i] = wchar_t(line[i]);
                for (size_t i = 0; space[1 + i]; ++i) key[i] = wchar_t(space[1 + i]);
                status = press(how, key);
            }
        }
        if (!answer(out, status == 0 ? "ok\n" : "error\n")) return 1;
        used = 0;
        overlong = false;
    }
}

// Stands in for the probe where a case needs to see how the client starts it, or a run of known
// length: waits ms, then writes "console=<1 if it has a console> window=<1 if that has a window>"
// and exits 0, or 1 when the write fails (its reader has gone).
int report_console(const wchar_t* ms) {
    wchar_t* end = nullptr;
    const long wait = wcstol(ms, &end, 10);
    if (end == ms || *end || wait < 0) return 2;
    Sleep(DWORD(wait));
    // CONOUT$ opens only in a process attached to a console.
    const HANDLE con = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
    const bool window = GetConsoleWindow() != nullptr;
    const char* text = con == INVALID_HANDLE_VALUE ? (window ? "console=0 window=1" : "console=0 window=0")
                                                   : (window ? "console=1 window=1" : "console=1 window=0");
    return answer(GetStdHandle(STD_OUTPUT_HANDLE), text) ? 0 : 1;
}

}  // namespace

// `press_key.exe console <ms> [...]`: report_console; what follows ms (the program that a client
// passes after its launcher's words) is ignored.
int wmain(int argc, wchar_t** argv) {
    if (argc == 1) return serve();
    if (argc >= 3 && wcscmp(argv[1], L"console") == 0) return report_console(argv[2]);
    if (argc != 3) return 2;
    return press(argv[1], argv[2]);
}
