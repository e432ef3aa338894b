// The session recording's file: eight channels in their order, readable
// while it grows, and a recording that stops by itself, with its reason,
// when the disk is full or does not keep up, while capturing never waits.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sched.h>
#include <sndfile.h>
#include <sys/mount.h>
#include <thread>
#include <vector>

#include "recording/SessionRecorder.h"
#include "support/Process.h"
#include "support/Wav.h"

namespace {

using namespace std::chrono_literals;
using testsupport::readWav;
using testsupport::TempDir;
using testsupport::Wav;

const std::array<std::string, 6> names = {"Anna",     "Singer 2", "Bo",
                                          "Singer 4", "Singer 5", "Singer 6"};

// The lines a recorder says, kept for the test.
struct Lines {
    std::mutex mutex;
    std::vector<std::string> said;
    SessionRecorder::Say say() {
        return [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex);
            said.push_back(line);
        };
    }
    std::vector<std::string> all() {
        std::lock_guard<std::mutex> lock(mutex);
        return said;
    }
    std::string last() {
        std::lock_guard<std::mutex> lock(mutex);
        return said.empty() ? std::string() : said.back();
    }
};

// Channel c of frame f in the test signal: a different ramp per channel,
// exact in single precision.
float sample(int c, std::int64_t f) {
    return static_cast<float>(c) + static_cast<float>(f % 4096) / 4096.0f;
}

// Captures `blocks` blocks of 64 frames from frame `first` on; voice 5 is
// given as nullptr and records silence.
void captureBlocks(SessionRecorder& r, std::int64_t first, int blocks) {
    constexpr std::int64_t n = 64;
    std::vector<std::vector<float>> ch(8, std::vector<float>(n));
    for (int b = 0; b < blocks; ++b) {
        for (int c = 0; c < 8; ++c)
            for (std::int64_t i = 0; i < n; ++i)
                ch[c][i] = sample(c, first + b * n + i);
        const float* voices[6] = {ch[2].data(), ch[3].data(), ch[4].data(),
                                  ch[5].data(), ch[6].data(), nullptr};
        r.capture(ch[0].data(), ch[1].data(), voices, n);
    }
}

TEST(SessionRecorder, WritesEightChannelsInOrderAndTheFileReadsWhileItGrows) {
    TempDir dir;
    Lines lines;
    SessionRecorder recorder(lines.say());
    const std::string folder = dir.file("not/yet/there");
    const std::string path = recorder.start(folder, names);
    ASSERT_FALSE(path.empty()) << lines.last();
    EXPECT_EQ(lines.all().at(0), "recording to " + path);
    EXPECT_EQ(std::filesystem::path(path).parent_path(), folder);
    EXPECT_EQ(recorder.state(), SessionRecorder::State::recording);

    // Two seconds at once; the header tells them within about a second,
    // while the recording still runs.
    constexpr int blocks = 2 * 48000 / 64;
    captureBlocks(recorder, 0, blocks);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    Wav growing;
    while (std::chrono::steady_clock::now() < deadline) {
        growing = readWav(path);
        if (growing.ok && growing.frames == blocks * 64)
            break;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(growing.ok);
    EXPECT_EQ(growing.frames, blocks * 64);

    captureBlocks(recorder, blocks * 64, 10);
    ASSERT_TRUE(recorder.finish(10s));
    EXPECT_EQ(recorder.state(), SessionRecorder::State::idle);
    EXPECT_EQ(lines.last(), "recording saved: " + path + " (0:00:02)");
    // Captured after the stop: not recorded.
    captureBlocks(recorder, 0, 10);

    const Wav w = readWav(path);
    ASSERT_TRUE(w.ok);
    EXPECT_EQ(w.rate, 48000);
    EXPECT_EQ(w.channels, 8);
    EXPECT_EQ(w.format & SF_FORMAT_SUBMASK, SF_FORMAT_FLOAT);
    // RIFF with the extensible format chunk: no RF64 below 4 GiB.
    EXPECT_EQ(w.format & SF_FORMAT_TYPEMASK, SF_FORMAT_WAVEX);
    ASSERT_EQ(w.frames, (blocks + 10) * 64);
    std::int64_t wrong = 0;
    for (std::int64_t f = 0; f < w.frames; ++f)
        for (int c = 0; c < 8; ++c)
            wrong +=
                w.samples[static_cast<std::size_t>(f * 8 + c)] != (c == 7 ? 0.0f : sample(c, f));
    EXPECT_EQ(wrong, 0);

    EXPECT_EQ(w.comment, "channels: 1 mix left, 2 mix right, 3 Anna, 4 Singer 2, 5 Bo, "
                         "6 Singer 4, 7 Singer 5, 8 Singer 6");
    const std::string name = std::filesystem::path(path).filename();
    // "YYYY-MM-DD_HH-MM-SS.wav" and bext's date and time of the start agree.
    EXPECT_EQ(w.originationDate, name.substr(0, 10));
    std::string time = w.originationTime;
    std::replace(time.begin(), time.end(), ':', '-');
    EXPECT_EQ(time, name.substr(11, 8));
    EXPECT_EQ(w.originator, "TunvoyReceiver");

    // A second recording in the same second gets a name of its own.
    const std::string again = recorder.start(folder, names);
    ASSERT_FALSE(again.empty());
    EXPECT_NE(again, path);
    EXPECT_TRUE(recorder.finish(10s));
}

TEST(SessionRecorder, AFolderThatCannotBeMadeSaysWhy) {
    TempDir dir;
    {
        std::FILE* f = std::fopen(dir.file("plain").c_str(), "w");
        std::fclose(f);
    }
    Lines lines;
    SessionRecorder recorder(lines.say());
    EXPECT_EQ(recorder.start(dir.file("plain/sub"), names), "");
    EXPECT_EQ(lines.last().rfind("recording stopped: cannot create " + dir.file("plain/sub"), 0),
              0u)
        << lines.last();
    EXPECT_EQ(recorder.state(), SessionRecorder::State::idle);
}

// Captures like an audio thread (a block at a time, never waiting) until
// the recorder stops by itself or 20 s pass.
bool captureUntilStopped(SessionRecorder& recorder) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::int64_t frame = 0;
    while (recorder.state() == SessionRecorder::State::recording &&
           std::chrono::steady_clock::now() < deadline) {
        captureBlocks(recorder, frame, 16);
        frame += 16 * 64;
        std::this_thread::sleep_for(1ms);
    }
    // Capturing goes on harmlessly after the stop.
    captureBlocks(recorder, frame, 100);
    return recorder.finish(10s);
}

TEST(SessionRecorder, ARingThatRunsOverStopsTheRecording) {
    TempDir dir;
    Lines lines;
    // A twentieth of a second: the writer, which looks every 100 ms, falls
    // behind at once.
    SessionRecorder recorder(lines.say(), 0.05);
    const std::string path = recorder.start(dir.path(), names);
    ASSERT_FALSE(path.empty());
    ASSERT_TRUE(captureUntilStopped(recorder));
    EXPECT_EQ(lines.last(), "recording stopped: the disk did not keep up (0.05 s of audio were "
                            "waiting)");
    const Wav w = readWav(path);
    ASSERT_TRUE(w.ok);
    EXPECT_GT(w.frames, 0);
}

TEST(SessionRecorder, AFullDiskStopsTheRecordingAndKeepsWhatWasWritten) {
    // A small tmpfs of this process's own.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr))
        GTEST_SKIP() << "cannot make a mount namespace (needs root): " << std::strerror(errno);
    TempDir dir;
    if (mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    Lines lines;
    SessionRecorder recorder(lines.say());
    const std::string path = recorder.start(dir.path(), names);
    ASSERT_FALSE(path.empty());
    ASSERT_TRUE(captureUntilStopped(recorder));
    EXPECT_EQ(lines.last(), "recording stopped: No space left on device");
    const Wav w = readWav(path);
    ASSERT_TRUE(w.ok);
    // About a megabyte of 32-byte frames, each one whole.
    EXPECT_GT(w.frames, 20000);
    std::int64_t wrong = 0;
    for (std::int64_t f = 0; f < w.frames; ++f)
        wrong += w.samples[static_cast<std::size_t>(f * 8 + 1)] != sample(1, f);
    EXPECT_EQ(wrong, 0);
    umount2(dir.path().c_str(), MNT_DETACH);
}

} // namespace
