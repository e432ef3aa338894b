#include "recording/SessionRecorder.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include "recording/DescriptorIo.h"

namespace {

// How often the file goes to the disk: twice the rate that a file readable
// up to its last second after a power cut needs, so that a late wake-up of
// the writer never stretches that second.
constexpr auto syncInterval = std::chrono::milliseconds(500);
constexpr auto lookInterval = std::chrono::milliseconds(100);

std::string formatTime(std::time_t when, const char* format) {
    std::tm local{};
    localtime_r(&when, &local);
    char text[64];
    const std::size_t n = std::strftime(text, sizeof text, format, &local);
    return std::string(text, n);
}

template <std::size_t N> void copyField(char (&field)[N], const std::string& text) {
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(N, text.size()));
}

} // namespace

// One recording's file: the descriptor that libsndfile writes through (so
// that the writer can sync it and knows why a write failed) and its handle.
struct SessionRecorder::File {
    DescriptorIo io;
    SNDFILE* sound = nullptr;
    std::string path;

    std::string why() const {
        return io.error != 0 ? std::strerror(io.error) : "the file could not be written";
    }
};

SessionRecorder::SessionRecorder(Say say_, double seconds)
    : say(std::move(say_)), ring(static_cast<std::int64_t>(std::ceil(seconds * sampleRate))) {}

// The writer uses this object to its end, so the destructor waits for it
// without a time limit (only tests and a later owner destroy a recorder;
// the live program's lives as long as the process).
SessionRecorder::~SessionRecorder() {
    stop();
    joinWriter();
}

std::string SessionRecorder::clockText(double seconds) {
    const auto total = static_cast<long long>(std::max(0.0, seconds));
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60,
                  total % 60);
    return text;
}

std::string SessionRecorder::fileName(std::time_t when) {
    // No colons: the file may go to a stick formatted for other systems.
    return formatTime(when, "%Y-%m-%d_%H-%M-%S") + ".wav";
}

std::string SessionRecorder::start(const std::string& folder,
                                   const std::array<std::string, singerCount>& names) {
    const State now = state();
    if (now == State::recording) {
        return path();
    }
    if (now == State::finishing) {
        conclude("recording stopped: the last recording is still being written");
        return "";
    }
    joinWriter();

    const std::string where = folder.empty() ? "." : folder;
    std::error_code ec;
    std::filesystem::create_directories(where, ec);
    if (ec) {
        conclude("recording stopped: cannot create " + where + ": " + ec.message());
        return "";
    }
    const std::time_t began = std::time(nullptr);
    auto file = std::make_unique<File>();
    const std::string stem = fileName(began).substr(0, fileName(began).size() - 4);
    for (int n = 1; file->io.fd < 0; ++n) {
        file->path = where + "/" + stem + (n > 1 ? "-" + std::to_string(n) : "") + ".wav";
        file->io.fd = ::open(file->path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (file->io.fd < 0 && (errno != EEXIST || n >= 100)) {
            conclude("recording stopped: cannot create " + file->path + ": " +
                     std::strerror(errno));
            return "";
        }
    }

    SF_VIRTUAL_IO io = DescriptorIo::calls();
    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = channels;
    // RF64 that stays a plain WAV while it is below 4 GiB.
    info.format = SF_FORMAT_RF64 | SF_FORMAT_FLOAT;
    file->sound = sf_open_virtual(&io, SFM_WRITE, &info, &file->io);
    if (file->sound == nullptr) {
        conclude("recording stopped: cannot write " + file->path + ": " + sf_strerror(nullptr));
        ::close(file->io.fd);
        ::unlink(file->path.c_str());
        return "";
    }
    sf_command(file->sound, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);

    std::string layout = "channels: 1 mix left, 2 mix right";
    for (std::size_t i = 0; i < names.size(); ++i) {
        layout += ", " + std::to_string(i + 3) + " " + names[i];
    }
    const std::string date = formatTime(began, "%Y-%m-%d");
    const std::string time = formatTime(began, "%H:%M:%S");
    sf_set_string(file->sound, SF_STR_TITLE, ("Tunvoy session " + date + " " + time).c_str());
    sf_set_string(file->sound, SF_STR_DATE, (date + " " + time).c_str());
    sf_set_string(file->sound, SF_STR_SOFTWARE, "TunvoyReceiver");
    sf_set_string(file->sound, SF_STR_COMMENT, layout.c_str());
    SF_BROADCAST_INFO bext{};
    copyField(bext.description, layout.substr(0, sizeof bext.description - 1));
    copyField(bext.originator, "TunvoyReceiver");
    copyField(bext.origination_date, date);
    copyField(bext.origination_time, time);
    std::tm local{};
    localtime_r(&began, &local);
    const auto sinceMidnight =
        static_cast<std::uint64_t>(local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec) *
        sampleRate;
    bext.time_reference_low = static_cast<std::uint32_t>(sinceMidnight & 0xffffffffu);
    bext.time_reference_high = static_cast<std::uint32_t>(sinceMidnight >> 32);
    bext.version = 1;
    sf_command(file->sound, SFC_SET_BROADCAST_INFO, &bext, sizeof bext);

    // The consumer's side passes from the last writer (joined) to here.
    ring.discard();
    overflowed.store(false, std::memory_order_relaxed);
    stopAsked.store(false, std::memory_order_relaxed);
    framesWritten.store(0, std::memory_order_relaxed);
    writerDone.store(false, std::memory_order_release);
    {
        std::lock_guard<std::mutex> lock(mutex);
        currentPath = file->path;
    }
    const std::string opened = file->path;
    say("recording to " + opened);
    capturing.store(true, std::memory_order_release);
    writer = std::thread([this, f = file.release()] { write(f); });
    return opened;
}

void SessionRecorder::conclude(const std::string& line) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        outcome = line;
    }
    say(line);
}

std::string SessionRecorder::lastOutcome() const {
    std::lock_guard<std::mutex> lock(mutex);
    return outcome;
}

void SessionRecorder::stop() {
    capturing.store(false, std::memory_order_release);
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopAsked.store(true, std::memory_order_release);
    }
    wake.notify_all();
}

bool SessionRecorder::finish(std::chrono::milliseconds patience) {
    stop();
    std::unique_lock<std::mutex> lock(mutex);
    const bool done = closed.wait_for(
        lock, patience, [this] { return writerDone.load(std::memory_order_acquire); });
    lock.unlock();
    if (done) {
        joinWriter();
        return true;
    }
    if (writer.joinable()) {
        conclude("recording stopped: the disk did not take the end of the file in time");
        // The process is about to end; the writer goes on alone until then.
        writer.detach();
    }
    return false;
}

void SessionRecorder::joinWriter() {
    if (writer.joinable()) {
        writer.join();
    }
}

SessionRecorder::State SessionRecorder::state() const {
    if (writerDone.load(std::memory_order_acquire)) {
        return State::idle;
    }
    if (stopAsked.load(std::memory_order_acquire) || !capturing.load(std::memory_order_acquire)) {
        return State::finishing;
    }
    return State::recording;
}

std::string SessionRecorder::path() const {
    std::lock_guard<std::mutex> lock(mutex);
    return currentPath;
}

double SessionRecorder::seconds() const {
    return static_cast<double>(framesWritten.load(std::memory_order_acquire)) / sampleRate;
}

void SessionRecorder::capture(const float* left, const float* right, const float* const* voices,
                              std::int64_t n) {
    if (!capturing.load(std::memory_order_acquire)) {
        return;
    }
    if (!ring.push(left, right, voices, n)) {
        capturing.store(false, std::memory_order_relaxed);
        overflowed.store(true, std::memory_order_release);
    }
}

void SessionRecorder::write(File* file) {
    std::string failure;
    auto nextSync = std::chrono::steady_clock::now() + syncInterval;
    for (;;) {
        // Read before the queue is emptied: what was queued before the stop
        // is written.
        const bool ending = stopAsked.load(std::memory_order_acquire);
        bool wrote = false;
        for (;;) {
            std::int64_t n = 0;
            const float* frames = ring.peek(n);
            if (n == 0) {
                break;
            }
            const sf_count_t got = sf_writef_float(file->sound, frames, n);
            ring.release(n);
            wrote = true;
            framesWritten.fetch_add(std::max<sf_count_t>(got, 0), std::memory_order_release);
            if (got != n) {
                failure = file->why();
                break;
            }
        }
        if (failure.empty() && overflowed.load(std::memory_order_acquire)) {
            char text[96];
            std::snprintf(text, sizeof text,
                          "the disk did not keep up (%g s of audio were waiting)",
                          static_cast<double>(ring.capacity()) / sampleRate);
            failure = text;
        }
        if (!failure.empty()) {
            break;
        }
        // The header tells the length written so far, after every round
        // that wrote (a few hundred bytes at the file's start): a crash of
        // the process loses only what the ring held. The sync puts it and
        // the samples on the disk, against a power cut.
        if (wrote) {
            sf_command(file->sound, SFC_UPDATE_HEADER_NOW, nullptr, 0);
            if (file->io.error != 0) {
                failure = file->why();
                break;
            }
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= nextSync) {
            nextSync += syncInterval;
            if (nextSync <= now) {
                nextSync = now + syncInterval;
            }
            if (::fdatasync(file->io.fd) != 0) {
                file->io.fail(errno);
                failure = file->why();
                break;
            }
        }
        if (ending) {
            break;
        }
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait_for(lock, lookInterval,
                      [this] { return stopAsked.load(std::memory_order_acquire); });
    }
    capturing.store(false, std::memory_order_release);
    end(file, failure);
}

void SessionRecorder::end(File* file, std::string failure) {
    // The close writes the final header; a disk that is full still takes
    // it, as it only overwrites the header's bytes.
    const int errorBefore = file->io.error;
    sf_close(file->sound);
    if (failure.empty() && file->io.error != errorBefore) {
        failure = file->why();
    }
    if (::fdatasync(file->io.fd) != 0 && failure.empty()) {
        failure = std::strerror(errno);
    }
    if (::close(file->io.fd) != 0 && failure.empty()) {
        failure = std::strerror(errno);
    }
    if (failure.empty()) {
        conclude("recording saved: " + file->path + " (" + clockText(seconds()) + ")");
    } else {
        conclude("recording stopped: " + failure);
    }
    delete file;
    {
        std::lock_guard<std::mutex> lock(mutex);
        writerDone.store(true, std::memory_order_release);
    }
    closed.notify_all();
}
