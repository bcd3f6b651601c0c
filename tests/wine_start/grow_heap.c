// Loaded before anything else into Wine's loader: grows the loader's heap over 0x7ffe0000, where
// Wine maps the shared user data, as the kernel's randomisation sometimes places it. Only in a
// loader whose program (its first argument) holds GROW_HEAP_IN, so that a parent that starts that
// program runs as usual.
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

__attribute__((constructor)) static void grow_heap(void) {
    const char* in = getenv("GROW_HEAP_IN");
    char text[8192];
    ssize_t n = readlink("/proc/self/exe", text, sizeof text - 1);
    if (!in || n <= 0) return;
    text[n] = '\0';
    if (!strstr(text, "/wine64")) return;
    int fd = open("/proc/self/cmdline", O_RDONLY);
    if (fd < 0) return;
    n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return;
    text[n] = '\0';
    const char* program = memchr(text, '\0', (size_t)n);
    if (!program || program + 1 >= text + n || !strstr(program + 1, in)) return;
    const uintptr_t end = 0x7ffe1000, now = (uintptr_t)sbrk(0);
    if (now < end) sbrk((intptr_t)(end - now));
}
