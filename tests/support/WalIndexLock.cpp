/*
 * Holds an SQLite database's WAL-index lock bytes from a forked child, because fcntl locks belong
 * to a process. The constructor blocks on a pipe until the child reports one letter, so on return
 * either the lock is held or error_ is set. release() ends the child, and the kernel drops the
 * lock with it.
 */
#include "support/WalIndexLock.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

namespace {
// Where SQLite's unix file system layer keeps the lock bytes in "-shm":
// the writer, checkpointer and recovery locks and the five read marks.
constexpr off_t lockOffset = 120;
constexpr off_t lockBytes = 8;
} // namespace

WalIndexLock::WalIndexLock(const std::string& databasePath) {
    const std::string shm = databasePath + "-shm";
    int ready[2];
    if (pipe(ready) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    pid_ = fork();
    if (pid_ == 0) {
        close(ready[0]);
        char answer = 'x';
        const int fd = ::open(shm.c_str(), O_RDWR);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = lockOffset;
        lock.l_len = lockBytes;
        if (fd < 0)
            answer = 'o';
        else if (fcntl(fd, F_SETLKW, &lock) != 0)
            answer = 'l';
        if (write(ready[1], &answer, 1) != 1 || answer != 'x')
            _exit(1);
        for (;;)
            pause();
    }
    // With this end left open, the read below would never see end of file if the child died
    // without answering.
    close(ready[1]);
    if (pid_ < 0) {
        error_ = std::string("fork: ") + std::strerror(errno);
        close(ready[0]);
        return;
    }
    char answer = 0;
    const ssize_t got = read(ready[0], &answer, 1);
    close(ready[0]);
    if (got != 1 || answer != 'x') {
        error_ = answer == 'o' ? "cannot open " + shm : "cannot lock " + shm;
        release();
    }
}

WalIndexLock::~WalIndexLock() {
    release();
}

void WalIndexLock::release() {
    if (pid_ <= 0)
        return;
    kill(pid_, SIGKILL);
    int status = 0;
    // Reaping makes sure the child is gone on return, before its PID is forgotten.
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

} // namespace testsupport
