// An audio thread captures blocks without pause while the main thread
// starts and stops takes and another thread reads the recorder's state as
// the control window does. Every take holds whole frames in order: each
// frame one step after the one before it, its eight channels from the same
// block. Run under ThreadSanitizer too.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "recording/SessionRecorder.h"
#include "support/Process.h"
#include "support/Wav.h"

namespace {

using namespace std::chrono_literals;

TEST(SessionRecorderStress, TakesHoldWholeFramesInOrderWhileCapturingNeverStops) {
    testsupport::TempDir dir;
    std::mutex mutex;
    std::vector<std::string> said;
    SessionRecorder recorder([&](const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        said.push_back(line);
    });
    std::atomic<bool> done{false};

    // Frame f carries f (below 2^24, exact in a float) plus the channel.
    std::thread audio([&] {
        constexpr std::int64_t n = 64;
        std::vector<std::vector<float>> ch(8, std::vector<float>(n));
        std::int64_t f = 0;
        while (!done.load()) {
            for (int c = 0; c < 8; ++c)
                for (std::int64_t i = 0; i < n; ++i)
                    ch[c][i] = static_cast<float>(f + i) + 0.125f * static_cast<float>(c);
            const float* voices[6] = {ch[2].data(), ch[3].data(), ch[4].data(),
                                      ch[5].data(), ch[6].data(), ch[7].data()};
            recorder.capture(ch[0].data(), ch[1].data(), voices, n);
            f += n;
            std::this_thread::sleep_for(300us);
        }
    });
    std::thread window([&] {
        while (!done.load()) {
            (void)recorder.state();
            (void)recorder.seconds();
            (void)recorder.path();
            std::this_thread::sleep_for(1ms);
        }
    });

    std::vector<std::string> takes;
    for (int t = 0; t < 5; ++t) {
        const std::string path = recorder.start(dir.path(), {"1", "2", "3", "4", "5", "6"});
        ASSERT_FALSE(path.empty());
        takes.push_back(path);
        std::this_thread::sleep_for(300ms);
        if (t % 2 == 0) {
            recorder.stop();
            while (recorder.state() != SessionRecorder::State::idle)
                std::this_thread::sleep_for(1ms);
        } else {
            ASSERT_TRUE(recorder.finish(10s));
        }
    }
    done = true;
    audio.join();
    window.join();

    for (const std::string& path : takes) {
        SCOPED_TRACE(path);
        const testsupport::Wav take = testsupport::readWav(path);
        ASSERT_TRUE(take.ok) << take.error;
        const std::vector<float>& x = take.samples;
        EXPECT_GT(take.frames, 64);
        std::int64_t broken = 0;
        for (std::int64_t i = 0; i < take.frames; ++i) {
            const float first = x[static_cast<std::size_t>(i * 8)];
            for (int c = 1; c < 8; ++c)
                broken += x[static_cast<std::size_t>(i * 8 + c)] !=
                          first + 0.125f * static_cast<float>(c);
            if (i > 0)
                broken += first != x[static_cast<std::size_t>((i - 1) * 8)] + 1.0f;
        }
        EXPECT_EQ(broken, 0);
    }
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(said.size(), 10u);
    for (const std::string& line : said)
        EXPECT_TRUE(line.rfind("recording to ", 0) == 0 || line.rfind("recording saved: ", 0) == 0)
            << line;
}

} // namespace
