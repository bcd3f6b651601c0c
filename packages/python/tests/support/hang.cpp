// A probe that never answers: writes its process id to the file named by DNH_PID_FILE, then
// sleeps for a minute. The Python suite gives it to the probe, whose timeout must end it.
//
// With DNH_LEAVE_HOLDER set, it answers at once instead and ends, having started a sleeping copy
// of itself that inherited its standard handles: its pipes stay open for a minute after its end.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main() {
    if (std::getenv("DNH_LEAVE_HOLDER")) {
        SetEnvironmentVariableW(L"DNH_LEAVE_HOLDER", nullptr);
        wchar_t self[MAX_PATH];
        if (!GetModuleFileNameW(nullptr, self, MAX_PATH)) return 4;
        wchar_t command[] = L"hang";
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
        si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        PROCESS_INFORMATION pi;
        if (!CreateProcessW(self, command, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return 4;
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        std::fputs("stand-in.exe", stdout);
        std::fflush(stdout);
        return 0;
    }
    if (const char* file = std::getenv("DNH_PID_FILE")) {
        if (FILE* f = std::fopen(file, "w")) {
            std::fprintf(f, "%lu", GetCurrentProcessId());
            std::fclose(f);
        }
    }
    Sleep(60000);
    return 0;
}
