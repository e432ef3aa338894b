#include "recording/RecordFile.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t sampleBytes = sizeof(float);

std::size_t powerOfTwoAtLeast(std::size_t n) {
    std::size_t size = 1;
    while (size < n)
        size <<= 1;
    return size;
}

int openForAppending(const std::string& path, int extraFlags) {
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC | extraFlags, 0666);
}

// A write to a FIFO whose reader went away raises SIGPIPE in the writing
// thread; the writer keeps it blocked and takes the pending one here.
void takePendingSigpipe() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    const timespec now{0, 0};
    sigtimedwait(&set, nullptr, &now);
}

} // namespace

std::unique_ptr<RecordFile> RecordFile::open(const std::string& path, std::size_t ringBytes) {
    // Non-blocking, so that a FIFO without a reader fails at once (ENXIO)
    // instead of waiting for one; writes to a regular file are not affected.
    int fd = openForAppending(path, O_CREAT);
    if (fd < 0) {
        struct stat st {};
        if (errno != ENXIO || stat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode))
            return nullptr;
    }
    return std::unique_ptr<RecordFile>(new RecordFile(path, fd, ringBytes));
}

RecordFile::RecordFile(std::string p, int f, std::size_t ringBytes)
    : path(std::move(p)), fd(f), ring(powerOfTwoAtLeast(std::max(ringBytes, sampleBytes))) {}

RecordFile::~RecordFile() {
    finish();
    stopping.store(true);
    if (writer.joinable())
        writer.join();
    if (fd >= 0)
        close(fd);
}

void RecordFile::start() {
    if (writer.joinable())
        return;
    if (fd < 0)
        std::printf("record: no reader on %s, dropping samples until one opens it\n", path.c_str());
    writer = std::thread([this] { writerLoop(); });
}

void RecordFile::append(const float* samples, std::size_t count) {
    if (count == 0)
        return;
    if (!ring.write({reinterpret_cast<const unsigned char*>(samples), count * sampleBytes}))
        ringDrops.fetch_add(static_cast<std::int64_t>(count), std::memory_order_relaxed);
}

bool RecordFile::finish(std::chrono::milliseconds wait) {
    if (!writer.joinable())
        return ring.empty();
    draining.store(true);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!done.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stopping.store(true);
    return drained.load();
}

std::int64_t RecordFile::droppedSamples() const {
    return ringDrops.load(std::memory_order_relaxed) + writerDrops.load(std::memory_order_relaxed);
}

bool RecordFile::tryOpen() {
    // No O_CREAT: a FIFO that was removed is not replaced by a plain file.
    fd = openForAppending(path, 0);
    return fd >= 0;
}

void RecordFile::discard() {
    // A sample cut short keeps its rest for the file (a FIFO's new reader
    // starts clean instead: the caller clears partialBytes). The receiver
    // appends whole samples only, so the rest is in the ring.
    if (cut != 0) {
        partialBytes = ring.read({partial, sampleBytes - cut});
        cut = 0;
    }
    writerDrops.fetch_add(static_cast<std::int64_t>(ring.clear() / sampleBytes),
                          std::memory_order_relaxed);
}

ssize_t RecordFile::writeOnce() {
    const std::span<const unsigned char> queued = ring.readable().first;
    const unsigned char* bytes = partialBytes > 0 ? partial : queued.data();
    const std::size_t length = partialBytes > 0 ? partialBytes : queued.size();
    const ssize_t n = ::write(fd, bytes, length);
    if (n > 0) {
        if (partialBytes > 0) {
            std::memmove(partial, partial + n, partialBytes - static_cast<std::size_t>(n));
            partialBytes -= static_cast<std::size_t>(n);
        } else {
            ring.release(static_cast<std::size_t>(n));
            cut = (cut + static_cast<std::size_t>(n)) % sampleBytes;
        }
    }
    return n;
}

void RecordFile::writerLoop() {
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);

    enum class State { writing, noReader, failed };
    State state = fd >= 0 ? State::writing : State::noReader;
    std::int64_t since = 0;   // droppedSamples() when the state began dropping
    std::int64_t lagMark = 0; // ringDrops already told of
    auto lastTry = std::chrono::steady_clock::now();
    const auto idle = [this] {
        if (!stopping.load())
            std::this_thread::sleep_for(idleWait);
    };

    while (!stopping.load()) {
        const auto now = std::chrono::steady_clock::now();
        if (state == State::noReader) {
            if (draining.load())
                break;
            discard();
            partialBytes = 0;
            if (now - lastTry >= reopenWait) {
                lastTry = now;
                if (tryOpen()) {
                    std::printf("record: a reader opened %s, dropped %lld samples until then\n",
                                path.c_str(), static_cast<long long>(droppedSamples() - since));
                    lagMark = ringDrops.load();
                    state = State::writing;
                    continue;
                }
            }
            idle();
            continue;
        }
        if (state == State::failed) {
            if (draining.load())
                break;
            if (now - lastTry < retryWait) {
                discard();
                idle();
                continue;
            }
            lastTry = now;
            // One try with what is there: the rest of a cut sample first.
            if (ring.empty() && partialBytes == 0)
                continue;
            const ssize_t n = writeOnce();
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                continue;
            std::printf("record: writing to %s again, dropped %lld samples\n", path.c_str(),
                        static_cast<long long>(droppedSamples() - since));
            lagMark = ringDrops.load();
            state = State::writing;
            continue;
        }

        // Writing. The receiver found the ring full: the file is slower than
        // the phone.
        const std::int64_t ringDropped = ringDrops.load();
        if (!lagging && ringDropped > lagMark) {
            lagging = true;
            lagBase = lagMark;
            std::printf("record: the reader is not keeping up, dropping samples\n");
        }
        if (ring.empty() && partialBytes == 0) {
            if (lagging) {
                // Everything handed over since has reached the file.
                std::printf("record: caught up, dropped %lld samples\n",
                            static_cast<long long>(ringDropped - lagBase));
                lagging = false;
                lagMark = ringDropped;
            }
            if (draining.load()) {
                drained.store(true);
                break;
            }
            idle();
            continue;
        }
        const ssize_t n = writeOnce();
        if (n > 0)
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0) {
            idle();
            continue;
        }
        if (errno == EAGAIN) {
            // A full pipe: wait a little for its reader, then look again.
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, static_cast<int>(idleWait.count()));
            continue;
        }
        const int error = errno;
        lagging = false;
        since = droppedSamples();
        if (error == EPIPE) {
            takePendingSigpipe();
            close(fd);
            fd = -1;
            std::printf("record: no reader on %s, dropping samples until one opens it\n",
                        path.c_str());
            state = State::noReader;
            lastTry = now;
        } else {
            std::printf("record: cannot write %s: %s, dropping samples\n", path.c_str(),
                        std::strerror(error));
            state = State::failed;
            lastTry = now;
        }
    }
    done.store(true);
}
