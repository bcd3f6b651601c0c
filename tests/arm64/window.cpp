// A window program for the ARM64 probe suite, copied there under the names the probe must print.
// Wine's own notepad cannot stand in as it does for x86-64: arm64 Wine finds no builtin program
// for a renamed copy of it.
#include <windows.h>

namespace {

LRESULT CALLBACK window_proc(HWND h, UINT message, WPARAM w, LPARAM l) {
    if (message == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(h, message, w, l);
}

}  // namespace

extern "C" [[noreturn]] void WinMainCRTStartup() {
    HINSTANCE self = GetModuleHandleW(nullptr);
    WNDCLASSW c{};
    c.lpfnWndProc = window_proc;
    c.hInstance = self;
    c.lpszClassName = L"arm64_window";
    RegisterClassW(&c);
    CreateWindowExW(0, L"arm64_window", L"window", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10, 300, 200, nullptr, nullptr,
                    self, nullptr);
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
    ExitProcess(0);
}
