// Empty CRT-free program: the baseline process start that the probe's run time is measured against.
#include <windows.h>

extern "C" [[noreturn]] void mainCRTStartup() { ExitProcess(0); }
