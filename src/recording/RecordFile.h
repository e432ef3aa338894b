#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <thread>

#include "base/SpscRing.h"

// The raw recording of slot 0 (--record): headerless 32-bit float samples
// appended to a file, a FIFO or a device. The receiver thread hands each
// datagram's samples to a bounded lock-free ring; a writer thread of its own
// moves them on with non-blocking writes, so that a slow disk, a stalled
// reader or a failing device never holds up a phone. A datagram that finds
// no room in the ring is dropped whole and counted; the writer says so in
// one line when it starts dropping and again when it has caught up. A FIFO
// that nobody reads yet is opened once a reader comes; its samples are
// dropped and counted until then.
class RecordFile {
  public:
    // Main thread, before any other thread: opens `path` for appending
    // (created when missing) without waiting for a FIFO's reader. Null when
    // it cannot be opened: then there is no recording, and no message.
    static std::unique_ptr<RecordFile> open(const std::string& path,
                                            std::size_t ringBytes = defaultRingBytes);
    // Stops the writer (draining for at most finishWait) and closes the file.
    ~RecordFile();
    RecordFile(const RecordFile&) = delete;
    RecordFile& operator=(const RecordFile&) = delete;

    // Main thread: starts the writer thread (live mode only). Says so in one
    // line when a FIFO has no reader yet.
    void start();

    // Receiver thread. Wait-free: no allocation, no lock, no system call.
    // Appends `count` samples (one datagram's) to the ring, or drops them
    // all when the ring has no room for them.
    void append(const float* samples, std::size_t count);

    // Any thread, before the process ends: lets the writer move what the
    // ring holds to the file for at most `wait`, then stops it. Returns
    // whether everything got there (false too while the writer drops:
    // no reader, a write error). Never waits longer, whatever the file does.
    bool finish(std::chrono::milliseconds wait = finishWait);

    // Any thread: samples dropped so far (ring full, no reader, write errors).
    std::int64_t droppedSamples() const;

    static constexpr std::size_t defaultRingBytes = std::size_t{1} << 20; // 5.4 s at 48 kHz
    static constexpr std::chrono::milliseconds finishWait{300};
    // How often the writer looks for new samples, tries to open a FIFO that
    // has no reader, and tries again after a write error.
    static constexpr std::chrono::milliseconds idleWait{10};
    static constexpr std::chrono::milliseconds reopenWait{100};
    static constexpr std::chrono::milliseconds retryWait{1000};

  private:
    RecordFile(std::string path, int fd, std::size_t ringBytes);
    void writerLoop();
    bool tryOpen();
    void discard(); // writer: drops what the ring holds, keeping the file's sample alignment
    // Writer: one non-blocking write of the rest of a cut sample, else of the
    // ring's oldest contiguous bytes; frees what was written.
    ssize_t writeOnce();

    const std::string path;
    int fd; // -1 while a FIFO has no reader (owned by the writer once it runs)
    // The samples' bytes (ringBytes rounded up to a power of two): the
    // receiver produces, the writer consumes.
    SpscRing<unsigned char> ring;
    std::atomic<std::int64_t> ringDrops{0};   // samples the receiver found no room for
    std::atomic<std::int64_t> writerDrops{0}; // samples the writer dropped
    std::atomic<bool> draining{false};        // finish: write what is there, then stop
    std::atomic<bool> stopping{false};        // finish's time is up
    std::atomic<bool> done{false};            // the writer has stopped
    std::atomic<bool> drained{false};         // ... with everything in the file
    std::thread writer;

    // Writer thread only.
    std::size_t cut = 0;           // bytes of the ring's oldest sample already written
    unsigned char partial[4] = {}; // the rest of a sample cut short by a write error
    std::size_t partialBytes = 0;
    bool lagging = false;     // said "not keeping up" and not caught up since
    std::int64_t lagBase = 0; // ringDrops when it started lagging
};
