#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "base/Singers.h"
#include "recording/RecordRing.h"

// The recording of a whole session: one WAV file (RF64 once it passes
// 4 GiB) of 32-bit float at 48 kHz with eight channels, the mix's left and
// right as they go to the speakers, then singers 1 to 6 after their voice
// chains and before the reverb. The file's LIST/INFO chunk and its bext
// chunk name the channels (with the singers' names at the start) and give
// the start time.
//
// The audio thread copies every cycle's eight channels into a RecordRing;
// a writer thread of each recording empties it to disk through libsndfile,
// updates the header after every write (ten times a second) and syncs the
// file every half second, so that a crash or a power cut loses at most the
// last second. A ring that runs over (the
// disk did not keep up for ringSeconds) or a write that fails stops the
// recording with "recording stopped: " + the reason; the audio goes on. The
// recorder prints nothing itself: its lines go to the `say` function, from
// the thread that calls start() or from the writer thread.
//
// While no audio cycle runs (the audio server went away) nothing is
// recorded and the file simply goes on when the cycles come back.
class SessionRecorder {
  public:
    static constexpr int channels = RecordRing::channels;
    static constexpr int sampleRate = 48000;
    // What the ring holds: three times a disk stall of 2 s.
    static constexpr double ringSeconds = 6.0;
    using Say = std::function<void(const std::string& line)>;

    // Main thread, before the engine starts: allocates and touches the ring
    // (about 9 MiB).
    explicit SessionRecorder(Say say, double ringSeconds = SessionRecorder::ringSeconds);
    // Stops a recording that still runs and waits for its writer to end.
    ~SessionRecorder();
    SessionRecorder(const SessionRecorder&) = delete;
    SessionRecorder& operator=(const SessionRecorder&) = delete;

    // Main thread. Creates `folder` when it is missing, opens a new file in
    // it named after the local date and time ("2026-12-31_21-04-59.wav", a
    // "-2" or more added when that exists) and records from the next cycle
    // on; says "recording to " + path. names: the six singers' names for the
    // metadata. Returns the path, or "" (having said "recording stopped: " +
    // why) when the file cannot be made or a recording still runs.
    std::string start(const std::string& folder, const std::array<std::string, singerCount>& names);

    // Main thread. Ends the recording from the next cycle on; the writer
    // writes what is queued, closes the file and says "recording saved: " +
    // path + " (h:mm:ss)". Does not wait for that.
    void stop();
    // Main thread. stop(), then waits at most `patience` for the file to be
    // closed; true when it is (or nothing was recorded). When the writer is
    // still busy after that, says "recording stopped: " + why and leaves the
    // writer running on its own: call it only when the process is about to
    // end, and do not destroy the recorder then.
    bool finish(std::chrono::milliseconds patience);

    enum class State { idle, recording, finishing };
    // Any thread.
    State state() const;
    // Any thread: the path of the running (or last) recording.
    std::string path() const;
    // Any thread: the last "recording saved: " or "recording stopped: " line
    // said ("" before the first).
    std::string lastOutcome() const;
    // Any thread: seconds of audio written to the file so far.
    double seconds() const;

    // Audio thread. Wait-free: no allocation, no lock, no system call.
    // While recording, queues n frames at 48 kHz: left, right and the six
    // voices (nullptr records silence). On a full ring it stops recording
    // and leaves the report to the writer.
    void capture(const float* left, const float* right, const float* const* voices, std::int64_t n);

    // "h:mm:ss" of a number of seconds (truncated).
    static std::string clockText(double seconds);
    // The file name for a recording started at `when` (local time), without
    // folder: "YYYY-MM-DD_HH-MM-SS.wav".
    static std::string fileName(std::time_t when);

  private:
    struct File;
    void write(File* file);
    void end(File* file, std::string failure);
    void joinWriter();
    // Says a recording's last line and keeps it for lastOutcome().
    void conclude(const std::string& line);

    Say say;
    RecordRing ring;
    std::atomic<bool> capturing{false};
    std::atomic<bool> overflowed{false};
    std::atomic<bool> stopAsked{false};
    std::atomic<bool> writerDone{true};
    std::atomic<std::int64_t> framesWritten{0};

    std::thread writer;
    mutable std::mutex mutex; // guards the texts and wakes the writer; never the audio thread's
    std::condition_variable wake;
    std::condition_variable closed;
    std::string currentPath;
    std::string outcome;
};
