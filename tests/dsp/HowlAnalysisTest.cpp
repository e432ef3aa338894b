#include "dsp/HowlAnalysis.h"

#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dsp/HowlSuppressor.h"

namespace {

// The worker takes every suppressor's analysis: what this thread (standing
// for the audio thread) hands over waits in each one's ring while no worker
// runs, and is served by a running one; a destroyed analysis serves no more.
TEST(HowlAnalysis, ServesEverySuppressorUntilDestroyed) {
    std::vector<std::unique_ptr<HowlSuppressor>> howls;
    std::vector<HowlSuppressor*> pointers;
    for (int i = 0; i < 3; ++i) {
        howls.push_back(std::make_unique<HowlSuppressor>(48000.0));
        pointers.push_back(howls.back().get());
    }
    std::vector<float> tone(4096);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.3f * std::sin(0.2f * static_cast<float>(i));

    // Made and stopped at once: the suppressors are left in worker mode.
    std::make_unique<HowlAnalysis>(pointers).reset();
    for (auto& howl : howls) {
        howl->listen(tone.data(), static_cast<std::int64_t>(tone.size()));
        EXPECT_EQ(howl->unserved(), static_cast<std::int64_t>(tone.size()));
    }

    {
        HowlAnalysis analysis(pointers);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        auto allServed = [&] {
            for (auto& howl : howls)
                if (howl->unserved() != 0)
                    return false;
            return true;
        };
        while (!allServed() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(allServed());
    }
    howls[0]->listen(tone.data(), 64);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(howls[0]->unserved(), 64);
}

} // namespace
