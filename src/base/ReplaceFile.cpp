/*
 * Writes the text under a second name in the same directory, so that the closing rename swaps
 * complete contents in.
 */
#include "base/ReplaceFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool replaceFile(const std::string& path, const std::string& text, mode_t mode) {
    const std::string temporary = path + ".new";
    int fd = -1;
    for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
        fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        // One left by a run that died half way (or a link): removed, not
        // followed.
        if (fd < 0 && errno == EEXIST && attempt == 0)
            unlink(temporary.c_str());
    }
    if (fd < 0)
        return false;
    // The umask can clear bits of the mode given to open; fchmod sets them exactly.
    bool ok = fchmod(fd, mode) == 0 &&
              write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
              fsync(fd) == 0;
    // close stands first so that it runs even when an earlier step failed.
    ok = close(fd) == 0 && ok;
    if (ok && rename(temporary.c_str(), path.c_str()) == 0)
        return true;
    const int saved = errno;
    unlink(temporary.c_str());
    errno = saved;
    return false;
}
