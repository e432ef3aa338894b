// Preloaded into a child process to make its disk stall once: the
// TUNVOY_SLOW_AT-th write (from 1) to a file whose name ends in ".wav"
// first sleeps TUNVOY_SLOW_MS milliseconds, as a disk that stalls does.
// When TUNVOY_SLOW_MARK names a file, it is created once the stall is over.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static long wavWrites;

static int isWav(int fd) {
    if (fd <= 2)
        return 0;
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n < 4)
        return 0;
    path[n] = '\0';
    return strcmp(path + n - 4, ".wav") == 0;
}

ssize_t write(int fd, const void* data, size_t length) {
    static ssize_t (*real)(int, const void*, size_t);
    if (!real)
        real = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    const char* at = getenv("TUNVOY_SLOW_AT");
    const char* ms = getenv("TUNVOY_SLOW_MS");
    if (at && ms && isWav(fd) && __atomic_add_fetch(&wavWrites, 1, __ATOMIC_RELAXED) == atol(at)) {
        long wait = atol(ms);
        struct timespec t = {wait / 1000, (wait % 1000) * 1000000L};
        while (nanosleep(&t, &t) != 0) {
        }
        const char* mark = getenv("TUNVOY_SLOW_MARK");
        if (mark) {
            int m = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (m >= 0)
                close(m);
        }
    }
    return real(fd, data, length);
}
