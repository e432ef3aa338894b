#include "host/HostKey.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

namespace {

constexpr std::size_t randomBytes = 24;
const char* const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The key in the file, read without following a symbolic link, from a
// regular file of this user's; "" when there is none such.
std::string readKey(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return {};
    struct stat st {};
    std::string text;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_size <= 256) {
        char buffer[257];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0)
            text.assign(buffer, static_cast<std::size_t>(n));
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        // A key left readable by others (copied by hand) is closed again.
        if ((st.st_mode & 077) != 0)
            fchmod(fd, 0600);
    }
    close(fd);
    return text;
}

// Writes the key to `path` through a new temporary file of mode 0600,
// created exclusively (never through a link someone left there), then
// renamed over the old one. False (and errno) when it cannot.
bool writeKey(const std::string& path, const std::string& key) {
    const std::string temporary = path + ".new";
    int fd = -1;
    for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
        fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // One left by a run that died half way (or a link): removed, not
        // followed.
        if (fd < 0 && errno == EEXIST && attempt == 0)
            unlink(temporary.c_str());
    }
    if (fd < 0)
        return false;
    const std::string text = key + "\n";
    bool ok = fchmod(fd, 0600) == 0 &&
              write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
              fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (ok && rename(temporary.c_str(), path.c_str()) == 0)
        return true;
    const int saved = errno;
    unlink(temporary.c_str());
    errno = saved;
    return false;
}

std::string keep(const std::string& dir, const std::string& key, std::string& error) {
    if (dir.empty()) {
        error = "no settings directory";
        return key;
    }
    mkdir(dir.c_str(), 0700);
    if (!writeKey(HostKey::pathIn(dir), key))
        error = dir + ": " + std::strerror(errno);
    return key;
}

} // namespace

std::string HostKey::make() {
    unsigned char bytes[randomBytes];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return {}; // no randomness: no key, and the host page stays shut
    std::string text;
    for (std::size_t i = 0; i < randomBytes; i += 3) {
        const unsigned v =
            (unsigned{bytes[i]} << 16) | (unsigned{bytes[i + 1]} << 8) | bytes[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6)
            text += alphabet[(v >> shift) & 63];
    }
    OPENSSL_cleanse(bytes, sizeof bytes);
    return text;
}

bool HostKey::wellFormed(const std::string& text) {
    return text.size() == textLength && text.find_first_not_of(alphabet) == std::string::npos;
}

std::string HostKey::ensure(const std::string& dir, std::string& error) {
    error.clear();
    if (!dir.empty()) {
        std::string kept = readKey(pathIn(dir));
        if (wellFormed(kept))
            return kept;
    }
    return keep(dir, make(), error);
}

std::string HostKey::renew(const std::string& dir, std::string& error) {
    error.clear();
    return keep(dir, make(), error);
}
