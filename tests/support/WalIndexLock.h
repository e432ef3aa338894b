#pragma once

#include <string>
#include <sys/types.h>

namespace testsupport {

// Another process holding the WAL-index lock bytes of an SQLite database in
// WAL mode (the eight lock bytes of its "-shm" file), as a second SQLite user
// of the file can: no connection can then begin a read or a write, and
// SQLite itself retries inside the call for about ten seconds before it
// gives up. The child is forked at once (it makes no SQLite call, so it may
// be forked from a process with threads) and holds the lock until release()
// or the object's end, which end it by its PID. The "-shm" file must exist.
class WalIndexLock {
  public:
    explicit WalIndexLock(const std::string& databasePath);
    ~WalIndexLock();
    WalIndexLock(const WalIndexLock&) = delete;
    WalIndexLock& operator=(const WalIndexLock&) = delete;

    // Whether the child took the lock; if not, why not.
    bool held() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    void release();

  private:
    pid_t pid_ = -1;
    std::string error_;
};

} // namespace testsupport
