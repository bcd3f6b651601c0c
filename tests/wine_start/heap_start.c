// Loaded before anything else into Wine's loader: prints where the kernel began the loader's heap,
// then ends it before Wine runs.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

__attribute__((constructor)) static void heap_start(void) {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return;
    exe[n] = '\0';
    if (!strstr(exe, "/wine64")) return;
    printf("%p\n", sbrk(0));
    fflush(stdout);
    _exit(0);
}
