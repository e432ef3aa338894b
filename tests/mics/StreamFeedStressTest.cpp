// The audio thread's writes into the voice rings and a capture stream's
// reads on another thread, at once, with the rings switched off and on
// between streams as the microphones' thread does: the six-channel frames
// stay whole (every channel of a frame from the same block), and nothing
// races. Runs under ThreadSanitizer too.
#include "mics/StreamFeed.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/VoiceRings.h"

namespace {

TEST(StreamFeedStress, WholeFramesWhileBothSidesRun) {
    VoiceRings voices;
    std::atomic<bool> stop{false};
    std::thread audio([&] {
        std::vector<std::vector<float>> blocks(6, std::vector<float>(64));
        const float* pointers[6];
        for (std::size_t c = 0; c < 6; ++c)
            pointers[c] = blocks[c].data();
        float value = 0.0f;
        while (!stop.load()) {
            // Every channel of a block the same constant, one more each block.
            value = value >= 1000.0f ? 0.0f : value + 1.0f;
            for (auto& b : blocks)
                std::fill(b.begin(), b.end(), value);
            voices.write(pointers, 64);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    bool whole = true;
    for (int stream = 0; stream < 4; ++stream) {
        // A stream's life: made, on, read from its own thread, off, gone.
        auto feed = std::make_unique<StreamFeed>(voices.all(), 6, 48000.0, 1024, voices.lastBlock);
        voices.on.store(true);
        std::thread reader([&] {
            std::vector<float> out(256 * 6);
            for (int i = 0; i < 400; ++i) {
                feed->read(out.data(), 256);
                for (std::size_t f = 0; f < 256; ++f)
                    for (std::size_t c = 1; c < 6; ++c)
                        whole = whole && out[f * 6 + c] == out[f * 6];
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
        });
        reader.join();
        voices.on.store(false);
    }
    stop.store(true);
    audio.join();
    EXPECT_TRUE(whole);
}

} // namespace
