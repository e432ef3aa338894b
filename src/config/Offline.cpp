#include "config/Offline.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <optional>
#include <sndfile.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/FloatText.h"
#include "dsp/ChainParams.h"
#include "dsp/VoiceChain.h"
#include "recording/DescriptorIo.h"

namespace {

// Samples per piece of a recording read from a pipe or another stream: a
// multiple of offlineBlock, so that the blocks run on across pieces exactly
// as they would over one buffer.
constexpr std::int64_t streamPiece = std::int64_t{1} << 20;
static_assert(streamPiece % offlineBlock == 0);

// The recording in memory as consecutive pieces (every one but the last a
// multiple of offlineBlock long), so that a recording of unknown length
// grows without copying what has been read; or the line to print when that
// was not possible.
struct Recording {
    std::vector<std::vector<float>> pieces;
    std::int64_t count = 0;
    std::string failure; // empty on success
};

const char tooLong[] = "write failed: recording too long for a WAV file";

std::string systemError(int code) {
    return std::string(std::strerror(code));
}

std::int64_t roundUpToBlock(std::int64_t n) {
    return (n + offlineBlock - 1) / offlineBlock * offlineBlock;
}

// Recordings and WAV samples are little-endian floats, as in memory here.
static_assert(std::endian::native == std::endian::little,
              "recordings are read and written as they are in memory");

// Reads the whole file into the pieces, stopping as soon as it holds more
// than a WAV file can (an endless stream such as /dev/zero ends there).
// Regular files are sized up front and read into one piece; pipes and other
// streams add pieces as they go. Trailing bytes that make no whole sample
// are dropped. fd is the open input (st its status); it is closed here.
Recording readRecording(int fd, const struct stat& st, const std::string& path) {
    Recording rec;
    const std::string cantRead = "can't read " + path;
    const std::int64_t size = S_ISREG(st.st_mode) && st.st_size > 0 ? st.st_size : 0;
    if (size / 4 > maxOfflineSamples) {
        close(fd);
        rec.failure = tooLong;
        return rec;
    }
    // The first piece takes a regular file whole, with one spare sample so
    // that a file that has not grown meets its end inside it.
    std::int64_t pieceLength = size > 0 ? roundUpToBlock(size / 4 + 1) : streamPiece;
    const std::int64_t limitBytes = (maxOfflineSamples + 1) * 4;
    std::int64_t total = 0; // bytes read so far
    try {
        for (;;) {
            std::vector<float>& piece = rec.pieces.emplace_back();
            piece.resize(static_cast<std::size_t>(pieceLength));
            const std::int64_t capacity = pieceLength * 4;
            std::int64_t have = 0;
            bool end = false;
            while (have < capacity && total + have < limitBytes) {
                auto* bytes = reinterpret_cast<char*>(piece.data());
                const std::int64_t want = std::min(capacity - have, limitBytes - total - have);
                ssize_t got = read(fd, bytes + have, static_cast<std::size_t>(want));
                if (got < 0 && errno == EINTR)
                    continue;
                if (got < 0) {
                    close(fd);
                    return Recording{{}, 0, cantRead};
                }
                if (got == 0) {
                    end = true;
                    break;
                }
                have += got;
            }
            total += have;
            if (total / 4 > maxOfflineSamples) {
                close(fd);
                return Recording{{}, 0, tooLong};
            }
            if (end) {
                // The shorter last piece: every piece before it is whole, so
                // the sample count is the byte count / 4.
                piece.resize(static_cast<std::size_t>(have / 4));
                break;
            }
            pieceLength = streamPiece;
        }
    } catch (const std::bad_alloc&) {
        close(fd);
        return Recording{{}, 0, "write failed: " + systemError(ENOMEM)};
    }
    close(fd);
    rec.count = total / 4;
    return rec;
}

// Writes all of data to fd, resuming after short writes; errno on failure.
std::optional<int> writeAll(int fd, const void* data, std::size_t length) {
    const auto* p = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t done = write(fd, p, length);
        if (done < 0 && errno == EINTR)
            continue;
        if (done < 0)
            return errno;
        if (done == 0)
            return EIO;
        p += done;
        length -= static_cast<std::size_t>(done);
    }
    return std::nullopt;
}

// Writes the recording to fd, which must be able to seek (libsndfile goes
// back to the header once the samples are out), as a mono 32-bit float WAV
// file: RIFF, fmt, fact, a PAD chunk and the data, 80 bytes before the
// samples. Returns the error's description on failure.
std::optional<std::string> writeWav(int fd, Recording& rec, double sampleRate) {
    DescriptorIo sink{fd};
    SF_VIRTUAL_IO io = DescriptorIo::calls();
    SF_INFO info{};
    info.samplerate = static_cast<int>(sampleRate);
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* sound = sf_open_virtual(&io, SFM_WRITE, &info, &sink);
    if (sound == nullptr)
        return sink.error != 0 ? systemError(sink.error) : std::string(sf_strerror(nullptr));
    // No PEAK chunk: it holds the time of writing, so that the same
    // recording would give another file at every run (libsndfile leaves a
    // PAD chunk in its place).
    sf_command(sound, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    for (std::vector<float>& piece : rec.pieces) {
        if (sink.error != 0)
            break;
        sf_write_float(sound, piece.data(), static_cast<sf_count_t>(piece.size()));
    }
    const int closed = sf_close(sound);
    if (sink.error != 0)
        return systemError(sink.error);
    if (closed != 0)
        return std::string(sf_error_number(closed));
    return std::nullopt;
}

// Writes the recording to fd, an output that may not seek (a pipe, a
// terminal): such an output gets the file made in an unnamed temporary file
// ($TMPDIR or /tmp) and then copied. Returns the error's description on
// failure.
std::optional<std::string> writeWavInPlace(int fd, Recording& rec, double sampleRate) {
    if (lseek(fd, 0, SEEK_CUR) >= 0)
        return writeWav(fd, rec, sampleRate);
    const char* dir = std::getenv("TMPDIR");
    const int copy =
        open(dir != nullptr && *dir != '\0' ? dir : "/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (copy < 0)
        return systemError(errno);
    std::optional<std::string> error = writeWav(copy, rec, sampleRate);
    if (!error && lseek(copy, 0, SEEK_SET) != 0)
        error = systemError(errno);
    std::vector<char> buffer;
    try {
        buffer.resize(std::size_t{1} << 20);
    } catch (const std::bad_alloc&) {
        error = systemError(ENOMEM);
    }
    while (!error) {
        const ssize_t got = read(copy, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            error = systemError(errno);
        else if (got == 0)
            break;
        else if (std::optional<int> code =
                     writeAll(fd, buffer.data(), static_cast<std::size_t>(got)))
            error = systemError(*code);
    }
    close(copy);
    return error;
}

std::string directoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The file the output finally names: a symbolic link is followed, so that
// the file it points to is replaced and the link stays.
std::string finalPath(const std::string& out) {
    struct stat st {};
    if (lstat(out.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (char* resolved = realpath(out.c_str(), nullptr)) {
            std::string path = resolved;
            std::free(resolved);
            return path;
        }
    }
    return out;
}

// Writes the recording to out. A new or regular output is written to a
// temporary file beside it, synced and then renamed over it, so
// that a failure at any step leaves the previous file as it was (the
// temporary file is removed). Any other existing output (a device, a pipe)
// is written in place. Returns the error's description on failure.
std::optional<std::string> writeOutput(const std::string& out, Recording& rec, double sampleRate) {
    const std::string target = finalPath(out);
    struct stat st {};
    const bool exists = stat(target.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        int fd = open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0)
            return systemError(errno);
        std::optional<std::string> error = writeWavInPlace(fd, rec, sampleRate);
        if (close(fd) != 0 && !error)
            error = systemError(errno);
        return error;
    }

    std::string name =
        target.substr(target.rfind('/') == std::string::npos ? 0 : target.rfind('/') + 1);
    std::string temporary = directoryOf(target) + "/." + name + ".XXXXXX";
    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return systemError(errno);
    // The mode the file would get from a plain create, or the previous
    // file's own.
    mode_t mode = 0;
    if (exists) {
        mode = st.st_mode & 07777;
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    std::optional<std::string> error;
    if (fchmod(fd, mode) != 0)
        error = systemError(errno);
    if (!error)
        error = writeWav(fd, rec, sampleRate);
    if (!error && fsync(fd) != 0)
        error = systemError(errno);
    if (close(fd) != 0 && !error)
        error = systemError(errno);
    if (!error && rename(temporary.c_str(), target.c_str()) != 0)
        error = systemError(errno);
    if (error)
        unlink(temporary.c_str());
    return error;
}

// Runs count samples through chain in place, front to back, in blocks of
// offlineBlock samples (the last one shorter). Samples that are not finite
// are set to 0 first, so that one bad word cannot poison the filter states
// for the rest of the recording.
void processRecording(VoiceChain& chain, float* samples, std::int64_t count) {
    for (std::int64_t start = 0; start < count; start += offlineBlock) {
        std::int64_t n = std::min(offlineBlock, count - start);
        float* block = samples + start;
        for (std::int64_t i = 0; i < n; ++i)
            if (!std::isfinite(block[i]))
                block[i] = 0.0f;
        chain.process(block, n);
    }
}

} // namespace

int runOffline(const RunSettings& settings) {
    ChainParams params;
    if (settings.gainDb)
        params.volumeDb.set(*settings.gainDb);
    VoiceChain chain(params, settings.sampleRate);

    const std::string& in = *settings.processIn;
    const std::string& out = *settings.processOut;
    int fd = open(in.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode))) {
        close(fd);
        fd = -1;
    }
    if (fd < 0) {
        std::printf("can't read %s\n", in.c_str());
        return 1;
    }
    // Writing over the input would replace the raw recording with its
    // processed copy: refused.
    struct stat outSt {};
    if (stat(out.c_str(), &outSt) == 0 && outSt.st_dev == st.st_dev && outSt.st_ino == st.st_ino) {
        close(fd);
        std::printf("write failed: the output is the input file\n");
        return 1;
    }
    Recording rec = readRecording(fd, st, in);
    if (!rec.failure.empty()) {
        std::printf("%s\n", rec.failure.c_str());
        return 1;
    }
    for (std::vector<float>& piece : rec.pieces)
        processRecording(chain, piece.data(), static_cast<std::int64_t>(piece.size()));

    if (std::optional<std::string> error = writeOutput(out, rec, settings.sampleRate)) {
        std::printf("write failed: %s\n", error->c_str());
        return 1;
    }
    std::string line = "wrote " + out + ": " + std::to_string(rec.count) + " samples, volume " +
                       shortestFloat(params.volumeDb.get()) + " dB, gate " +
                       shortestFloat(params.gateDb.get()) + " dB, level " +
                       shortestFloat(params.level.get()) + "\n";
    std::fputs(line.c_str(), stdout);
    return 0;
}
