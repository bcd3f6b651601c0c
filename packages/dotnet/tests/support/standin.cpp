// A stand-in probe for the .NET suite. With DNH_STANDIN_LOG, it first appends its process id and a
// line end to that file. With DNH_STANDIN_ANSWER, it sleeps DNH_STANDIN_SLEEP_MS milliseconds (0
// unless given), prints the answer and ends; without, it never answers: it sleeps for a minute.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main() {
    if (const char* log = std::getenv("DNH_STANDIN_LOG")) {
        if (FILE* f = std::fopen(log, "a")) {
            std::fprintf(f, "%lu\n", GetCurrentProcessId());
            std::fclose(f);
        }
    }
    const char* answer = std::getenv("DNH_STANDIN_ANSWER");
    if (!answer) {
        Sleep(60000);
        return 0;
    }
    if (const char* ms = std::getenv("DNH_STANDIN_SLEEP_MS")) Sleep(static_cast<DWORD>(std::atoi(ms)));
    std::fputs(answer, stdout);
    std::fflush(stdout);
    return 0;
}
