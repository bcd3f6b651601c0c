// A program that never answers: writes its process id to the file named by DNH_PID_FILE, then
// sleeps for a minute. The Python suite gives it to the probe, whose timeout must end it.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main() {
    if (const char* file = std::getenv("DNH_PID_FILE")) {
        if (FILE* f = std::fopen(file, "w")) {
            std::fprintf(f, "%lu", GetCurrentProcessId());
            std::fclose(f);
        }
    }
    Sleep(60000);
    return 0;
}
