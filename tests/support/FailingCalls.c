// Preloaded into a child process to make one file-system call fail. Counts
// the calls of write, fsync, close and rename on files open for writing
// (file descriptors above 2; rename always), and makes the call named by
// TUNVOY_FAIL_CALL fail with EIO at its TUNVOY_FAIL_AT-th occurrence (from
// 1). When TUNVOY_CALL_COUNTS names a file, the counts are written there at
// exit as "write N fsync N close N rename N".
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { callWrite, callFsync, callClose, callRename, callKinds };
static const char* const names[callKinds] = {"write", "fsync", "close", "rename"};
static long counts[callKinds];

// True when this call is the one to fail.
static int failNow(int kind) {
    long n = ++counts[kind];
    const char* call = getenv("TUNVOY_FAIL_CALL");
    const char* at = getenv("TUNVOY_FAIL_AT");
    return call && at && strcmp(call, names[kind]) == 0 && atol(at) == n;
}

static int writable(int fd) {
    if (fd <= 2)
        return 0;
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
}

ssize_t write(int fd, const void* data, size_t length) {
    static ssize_t (*real)(int, const void*, size_t);
    if (!real)
        real = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    if (writable(fd) && failNow(callWrite)) {
        errno = EIO;
        return -1;
    }
    return real(fd, data, length);
}

int fsync(int fd) {
    static int (*real)(int);
    if (!real)
        real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    if (writable(fd) && failNow(callFsync)) {
        errno = EIO;
        return -1;
    }
    return real(fd);
}

// A failed close still closes the descriptor, as on Linux.
int close(int fd) {
    static int (*real)(int);
    if (!real)
        real = (int (*)(int))dlsym(RTLD_NEXT, "close");
    int fail = writable(fd) && failNow(callClose);
    int result = real(fd);
    if (fail) {
        errno = EIO;
        return -1;
    }
    return result;
}

int rename(const char* from, const char* to) {
    static int (*real)(const char*, const char*);
    if (!real)
        real = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
    if (failNow(callRename)) {
        errno = EIO;
        return -1;
    }
    return real(from, to);
}

__attribute__((destructor)) static void reportCounts(void) {
    const char* path = getenv("TUNVOY_CALL_COUNTS");
    if (!path)
        return;
    FILE* f = fopen(path, "w");
    if (!f)
        return;
    for (int k = 0; k < callKinds; ++k)
        fprintf(f, "%s %ld ", names[k], counts[k]);
    fclose(f);
}
