// Baseline that loads user32.dll from the system directory, as the probe must, and does nothing else.
#include <windows.h>

extern "C" [[noreturn]] void mainCRTStartup() {
    LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    ExitProcess(0);
}
