// Stands in for the user at the keyboard: press_key.exe down|up <vk> injects one key change with
// SendInput and exits. The key state lives in the Wine server, so a key stays down after this exits.
#include <windows.h>

#include <cwchar>

int wmain(int argc, wchar_t** argv) {
    if (argc != 3 || (wcscmp(argv[1], L"down") && wcscmp(argv[1], L"up"))) return 2;
    const long vk = wcstol(argv[2], nullptr, 10);
    if (vk < 1 || vk > 255) return 2;
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = WORD(vk);
    in.ki.dwFlags = wcscmp(argv[1], L"up") ? 0 : KEYEVENTF_KEYUP;
    return SendInput(1, &in, sizeof in) == 1 ? 0 : 1;
}
