#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <jack/jack.h>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// A small JACK client that records the given output ports (for example
// "TunvoyReceiver:out_L") into memory, one channel per port, from its first
// cycle after activation until `capacity` frames are full. It connects to the
// default server (see JackServer). The recorded part is published with an
// atomic frame count, so a test may read it while recording goes on.
class JackCapture {
  public:
    JackCapture(const std::vector<std::string>& sources, std::int64_t capacity);
    ~JackCapture();
    JackCapture(const JackCapture&) = delete;
    JackCapture& operator=(const JackCapture&) = delete;

    // The client is open, active and connected to every source, and the
    // connections are in effect (the constructor waits for that).
    bool ok() const { return ok_; }
    // Frames recorded so far (per channel).
    std::int64_t frames() const { return frames_.load(std::memory_order_acquire); }
    // Polls until at least n frames are recorded or the timeout passes.
    bool waitFrames(std::int64_t n, std::chrono::milliseconds timeout) const;
    // Polls until the last 50 ms of the first channel have an RMS level
    // above `level` (a tone is heard); false when the timeout passed first.
    bool waitForLevel(double level, std::chrono::milliseconds timeout) const;
    // The first frames() samples of channel c (a copy).
    std::vector<float> channel(std::size_t c) const;
    // JACK time (microseconds, jack_get_time's clock) at the start of the
    // cycle that recorded frame f, or 0 when f is not recorded yet.
    jack_time_t cycleTime(std::int64_t f) const;
    // Server cycles that passed without this client between the cycle that
    // recorded frame f and the one before it, by JACK's frame time (on a
    // loaded machine the server goes on while a late client misses
    // cycles); 0 when f is not recorded yet or starts no cycle.
    std::int64_t cyclesMissedBefore(std::int64_t f) const;
    // The cycle that recorded frame f came after cycles this client missed
    // (see cyclesMissedBefore); false when f is not recorded yet. JACK does
    // not wait for a late graph: it starts the next cycle, and runs the
    // sources' process callbacks for it, while a client woken late is still
    // copying. Such a cycle may hold its ports from different moments, for
    // example one port from before a source wrote it and another from after;
    // every other cycle holds all its ports from the same cycle of the
    // sources.
    bool readLate(std::int64_t f) const;
    // The server's sample rate.
    double rate() const;
    // Xruns the server has reported to this client since it was activated:
    // cycles it started late or in which a client did not finish in time,
    // where a client's block may be lost or played twice.
    std::int64_t xruns() const { return xruns_.load(std::memory_order_acquire); }

  private:
    static int process(jack_nframes_t n, void* self);
    static int xrun(void* self);

    jack_client_t* client_ = nullptr;
    std::vector<jack_port_t*> ports_;
    std::vector<std::unique_ptr<float[]>> data_;
    // Per recorded cycle (at most capacity / 16 + 1 of them): its JACK time
    // and its first frame.
    std::unique_ptr<jack_time_t[]> cycleTimes_;
    std::unique_ptr<std::int64_t[]> cycleStarts_;
    std::unique_ptr<jack_nframes_t[]> cycleFrames_; // JACK's frame time
    std::unique_ptr<jack_nframes_t[]> cycleSizes_;
    std::int64_t cycles_ = 0; // audio thread
    std::atomic<std::int64_t> cyclesDone_{0};
    std::int64_t capacity_;
    std::atomic<std::int64_t> frames_{0};
    std::atomic<std::int64_t> xruns_{0};
    bool ok_ = false;
};

} // namespace testsupport
