#include "app/Offline.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sndfile.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "app/FloatText.h"
#include "dsp/ChainParams.h"

namespace {

// The recording in memory: N samples decoded from the file's little-endian
// words, or the line to print when that was not possible.
struct Recording {
    std::vector<float> samples;
    std::string failure; // empty on success
};

const char tooLong[] = "write failed: recording too long for a WAV file";

std::int64_t clampedSize(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<std::int64_t>(st.st_size) : 0;
}

// Reads the whole file straight into the float buffer, so that memory holds
// one copy of the samples. Regular files are sized up front; pipes and other
// streams grow the buffer as they go. Trailing bytes that make no whole
// sample are dropped.
Recording readRecording(const std::string& path) {
    Recording rec;
    const std::string cantRead = "can't read " + path;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        rec.failure = cantRead;
        return rec;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        close(fd);
        rec.failure = cantRead;
        return rec;
    }
    const std::int64_t maxBytes = maxOfflineSamples * 4;
    if (clampedSize(st) / 4 > maxOfflineSamples) {
        close(fd);
        rec.failure = tooLong;
        return rec;
    }
    // One spare sample, so that a file that has not grown meets its end
    // without a reallocation.
    std::vector<float>& buf = rec.samples;
    buf.resize(static_cast<std::size_t>(clampedSize(st) / 4 + 1));
    std::int64_t have = 0; // bytes read so far
    for (;;) {
        std::int64_t capacity = static_cast<std::int64_t>(buf.size()) * 4;
        if (have == capacity) {
            if (have > maxBytes) {
                close(fd);
                rec.samples = {};
                rec.failure = tooLong;
                return rec;
            }
            buf.resize(std::max<std::size_t>(buf.size() * 2, 1 << 16));
            capacity = static_cast<std::int64_t>(buf.size()) * 4;
        }
        auto* bytes = reinterpret_cast<char*>(buf.data());
        ssize_t got = read(fd, bytes + have, static_cast<std::size_t>(capacity - have));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            close(fd);
            rec.samples = {};
            rec.failure = cantRead;
            return rec;
        }
        if (got == 0)
            break;
        have += got;
    }
    close(fd);
    if (have / 4 > maxOfflineSamples) {
        rec.samples = {};
        rec.failure = tooLong;
        return rec;
    }
    // Shrinking keeps the allocation: no second copy of a long recording.
    buf.resize(static_cast<std::size_t>(have / 4));
    if constexpr (std::endian::native == std::endian::big) {
        for (float& f : buf) {
            auto w = std::bit_cast<std::uint32_t>(f);
            w = (w >> 24) | ((w >> 8) & 0xFF00u) | ((w << 8) & 0xFF0000u) | (w << 24);
            f = std::bit_cast<float>(w);
        }
    }
    return rec;
}

// libsndfile reports an operating-system error as "System error : <text>.";
// the line shows the operating system's own text, as for a failed open.
std::string sndfileError(const char* text) {
    std::string_view t = text;
    constexpr std::string_view prefix = "System error : ";
    if (t.starts_with(prefix)) {
        t.remove_prefix(prefix.size());
        if (t.ends_with('.'))
            t.remove_suffix(1);
    }
    return std::string(t);
}

// Writes the samples as a mono 32-bit float WAV file; returns the error's
// description, or nullopt when the file is complete.
std::optional<std::string> writeWav(const std::string& path, const float* samples,
                                    std::int64_t count, double sampleRate) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return std::string(std::strerror(errno));
    SF_INFO info{};
    info.samplerate = static_cast<int>(sampleRate);
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
    if (!file)
        return sndfileError(sf_strerror(nullptr));
    // Plain RIFF/WAVE with fmt, fact and data only: the peak chunk would need
    // a second look at every sample and no reader needs it.
    sf_command(file, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    if (sf_write_float(file, samples, count) != count) {
        std::string error = sndfileError(sf_strerror(file));
        sf_close(file);
        return error;
    }
    // Closing rewrites the header with the final sizes; that can fail too.
    if (int code = sf_close(file); code != 0)
        return sndfileError(sf_error_number(code));
    return std::nullopt;
}

} // namespace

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

int runOffline(const RunSettings& settings) {
    ChainParams params;
    if (settings.gainDb)
        params.volumeDb.set(*settings.gainDb);
    VoiceChain chain(params, settings.sampleRate);

    const std::string& in = *settings.processIn;
    const std::string& out = *settings.processOut;
    Recording rec = readRecording(in);
    if (!rec.failure.empty()) {
        std::printf("%s\n", rec.failure.c_str());
        return 1;
    }
    const auto count = static_cast<std::int64_t>(rec.samples.size());
    processRecording(chain, rec.samples.data(), count);

    if (std::optional<std::string> error = writeWav(out, rec.samples.data(), count,
                                                    settings.sampleRate)) {
        std::printf("write failed: %s\n", error->c_str());
        return 1;
    }
    std::string line = "wrote " + out + ": " + std::to_string(count) + " samples, volume " +
                       shortestFloat(params.volumeDb.get()) + " dB, gate " +
                       shortestFloat(params.gateDb.get()) + " dB, level " +
                       shortestFloat(params.level.get()) + "\n";
    std::fputs(line.c_str(), stdout);
    return 0;
}
