// Prints the delay from a sample entering a singer's jitter buffer to the
// same sample leaving out_L, at steady state, with 240-sample packets every
// 5 ms and the default adaptive target, against its floor (target + one
// block). A figure, not a pass/fail criterion: the test only checks that it
// measured something.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/Engine.h"
#include "audio/Singer.h"
#include "support/JackCapture.h"
#include "support/JackServer.h"

namespace {

using namespace std::chrono_literals;

constexpr std::int64_t markerSpacing = 2400; // 50 ms, far more than the delay

TEST(EngineLatencyTest, JitterBufferToOutLDelay) {
    testsupport::JackServer server(48000);
    ASSERT_TRUE(server.ready());
    std::vector<std::unique_ptr<Singer>> owned;
    std::vector<Singer*> singers;
    for (std::int64_t slot = 0; slot < 6; ++slot) {
        owned.push_back(std::make_unique<Singer>(slot, 48000.0, 0.0, 25.0));
        singers.push_back(owned.back().get());
    }
    Singer& singer = *singers[0];
    // A transparent chain and a dry mix, so each marker leaves as it came.
    singer.params.gateOn.set(0.0f);
    singer.params.lowCut.set(0.0f);
    singer.params.level.set(0.0f);
    singer.params.volumeDb.set(0.0f);
    singer.params.reverb.set(0.0f);
    const std::uint32_t bufferFrames = 64;
    // Under heavy load jackd may miss its 1 s deadline for a new client.
    std::unique_ptr<Engine> engine;
    std::string error = "the JACK server refused the client";
    for (int attempt = 0; attempt < 4 && error == "the JACK server refused the client"; ++attempt) {
        engine = std::make_unique<Engine>(singers, bufferFrames);
        error = engine->start();
    }
    ASSERT_EQ(error, "");
    testsupport::JackCapture capture({"TunvoyReceiver:out_L"}, 8 * 48000);
    ASSERT_TRUE(capture.ok());
    singer.id = 1;

    // The phone: one 240-sample packet every 5 ms on the real clock, with a
    // single 0.5 marker every 50 ms, at a different place in its packet each
    // time (every sample of a packet enters at once, so the figure is an
    // average over the packet); the JACK time of each marker's write.
    std::vector<jack_time_t> markerWrites;
    std::thread phone([&] {
        std::vector<float> packet(240);
        auto next = std::chrono::steady_clock::now();
        for (std::int64_t pos = 0; pos < 7 * 48000; pos += 240) {
            std::fill(packet.begin(), packet.end(), 0.0f);
            bool marker = false;
            for (std::int64_t i = 0; i < 240; ++i) {
                const std::int64_t k = (pos + i) / markerSpacing;
                if ((pos + i) % markerSpacing == (k * 97) % 240) {
                    packet[static_cast<std::size_t>(i)] = 0.5f;
                    marker = true;
                }
            }
            std::this_thread::sleep_until(next);
            next += 5ms;
            const jack_time_t now = jack_get_time();
            singer.jb.write(static_cast<std::uint32_t>(pos), packet.data(), 240,
                            static_cast<double>(Singer::nowMs()) / 1000.0);
            if (marker) {
                markerWrites.push_back(now);
            }
        }
    });
    phone.join();
    ASSERT_TRUE(capture.waitFrames(capture.frames() + 4800, 30s));
    const double targetMs = singer.jb.targetMs();

    const auto left = capture.channel(0);
    std::vector<double> delays;
    for (std::size_t f = 0; f < left.size(); ++f) {
        if (left[f] < 0.25f) {
            continue;
        }
        const jack_time_t out = capture.cycleTime(static_cast<std::int64_t>(f));
        // The latest marker written before it left is the one.
        const auto it = std::upper_bound(markerWrites.begin(), markerWrites.end(), out);
        if (it == markerWrites.begin() || out == 0) {
            continue;
        }
        // Skip the first two seconds, while the target adapts.
        if (static_cast<std::size_t>(it - markerWrites.begin()) < 40) {
            continue;
        }
        delays.push_back(static_cast<double>(out - *(it - 1)) / 1000.0);
    }
    ASSERT_GT(delays.size(), 20u);
    std::sort(delays.begin(), delays.end());
    const double floorMs = targetMs + 64.0 * 1000.0 / 48000.0;
    std::printf("jitter buffer -> out_L: median %.2f ms, min %.2f, max %.2f over %zu markers; "
                "target %.2f ms, floor (target + one block) %.2f ms\n",
                delays[delays.size() / 2], delays.front(), delays.back(), delays.size(), targetMs,
                floorMs);
    RecordProperty("median_ms", std::to_string(delays[delays.size() / 2]));
    RecordProperty("floor_ms", std::to_string(floorMs));
}

} // namespace
