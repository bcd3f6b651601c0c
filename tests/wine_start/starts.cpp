// starts.exe <threads> <starts per thread> <program>: starts the program again and again from several
// threads at once, as a busy parent does, and waits for each. Prints one line per start that
// CreateProcessW refused, with its error, and then "<N> starts, <F> refused".
#include <windows.h>

#include <cstdio>
#include <cwchar>

namespace {

const wchar_t* program;
int per_thread;
volatile LONG refused;
CRITICAL_SECTION printing;

DWORD WINAPI starter(void*) {
    for (int i = 0; i < per_thread; ++i) {
        wchar_t line[1024];
        std::swprintf(line, 1024, L"\"%ls\"", program);
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        if (!CreateProcessW(program, line, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
            const DWORD error = GetLastError();
            InterlockedIncrement(&refused);
            EnterCriticalSection(&printing);
            std::printf("refused, error %lu\n", error);
            std::fflush(stdout);
            LeaveCriticalSection(&printing);
            continue;
        }
        WaitForSingleObject(pi.hProcess, INFINITE);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 4) {
        std::printf("usage: starts.exe <threads> <starts per thread> <program>\n");
        return 2;
    }
    const int threads = _wtoi(argv[1]);
    per_thread = _wtoi(argv[2]);
    program = argv[3];
    if (threads < 1 || threads > 64 || per_thread < 1) return 2;
    InitializeCriticalSection(&printing);
    HANDLE started[64];
    for (int t = 0; t < threads; ++t) started[t] = CreateThread(nullptr, 0, starter, nullptr, 0, nullptr);
    WaitForMultipleObjects(threads, started, TRUE, INFINITE);
    std::printf("%d starts, %ld refused\n", threads * per_thread, refused);
    return 0;
}
