/*
 * Makes the host page's key, checks its form and keeps it in a file. ensure() hands back the
 * stored key when readKey() finds one that passes wellFormed(); otherwise it takes the same path
 * as renew(), make() and then keep(). The new key is returned even when it could not be stored, so
 * a filled error is a warning about the file and not a sign that there is no key.
 */
#include "host/HostKey.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include "base/ReplaceFile.h"

namespace {

// Has to be a multiple of 3, since make() turns three bytes a round into four characters and
// writes no padding. 24 / 3 * 4 = 32 must also equal HostKey::textLength, or wellFormed() would
// refuse every new key.
constexpr std::size_t randomBytes = 24;
// A character's position is the 6-bit value it stands for. wellFormed() accepts just these 64
// characters, so keys already stored depend on this set as well.
const char* const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The key in the file, read without following a symbolic link, from a
// regular file of this user's; "" when there is none such.
std::string readKey(const std::string& path) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. O_NONBLOCK
    // keeps it from waiting for a writer should the path be a FIFO, and O_CLOEXEC keeps the
    // descriptor out of programs started later.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return {};
    struct stat st {};
    std::string text;
    // The checks are made on the open descriptor and not on the path, so the file that is checked
    // is the file that is read, even if the path is replaced meanwhile.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_size <= 256) {
        char buffer[257];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0)
            text.assign(buffer, static_cast<std::size_t>(n));
        // keep() writes a newline after the key, and an editor may add one too. Left in place, it
        // would make the text longer than textLength and the key malformed.
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        // A key left readable by others (copied by hand) is closed again.
        if ((st.st_mode & 077) != 0)
            fchmod(fd, 0600);
    }
    close(fd);
    return text;
}

// Stores the key as far as possible and returns it either way; error is set only when storing
// failed. An empty dir has to stop here, because pathIn() would then name a file in the root
// directory.
std::string keep(const std::string& dir, const std::string& key, std::string& error) {
    if (dir.empty()) {
        error = "no settings directory";
        return key;
    }
    // The result is not looked at: the directory usually exists already, and if it is really
    // missing, the write below fails and reports it.
    mkdir(dir.c_str(), 0700);
    if (!replaceFile(HostKey::pathIn(dir), key + "\n", 0600))
        error = dir + ": " + std::strerror(errno);
    return key;
}

} // namespace

// Each three random bytes become one 24-bit number, which is cut into four 6-bit positions in the
// alphabet. An empty string means that no key could be made.
std::string HostKey::make() {
    unsigned char bytes[randomBytes];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return {}; // no randomness: no key, and the host page stays shut
    std::string text;
    for (std::size_t i = 0; i < randomBytes; i += 3) {
        const unsigned v =
            (unsigned{bytes[i]} << 16) | (unsigned{bytes[i + 1]} << 8) | bytes[i + 2];
        // The highest six bits come first. The bytes 00 10 83 (hex) give the positions 0, 1, 2 and
        // 3, thus "ABCD".
        for (int shift = 18; shift >= 0; shift -= 6)
            text += alphabet[(v >> shift) & 63];
    }
    // A plain memset of an array about to go out of scope may be dropped by the optimiser; this
    // call is not.
    OPENSSL_cleanse(bytes, sizeof bytes);
    return text;
}

// Tests length and characters only. Whether the text is the current key is for HostGate::check()
// to decide, which also uses this test to keep everyone out while its own key is malformed.
bool HostKey::wellFormed(const std::string& text) {
    return text.size() == textLength && text.find_first_not_of(alphabet) == std::string::npos;
}

// A missing, unreadable or malformed file is no error here: it leads to a new key, and error then
// speaks only of storing that one.
std::string HostKey::ensure(const std::string& dir, std::string& error) {
    error.clear();
    if (!dir.empty()) {
        std::string kept = readKey(pathIn(dir));
        if (wellFormed(kept))
            return kept;
    }
    return keep(dir, make(), error);
}

// The stored key is not read, so each call makes another one. A running HostService has to be told
// of it through setKey().
std::string HostKey::renew(const std::string& dir, std::string& error) {
    error.clear();
    return keep(dir, make(), error);
}
