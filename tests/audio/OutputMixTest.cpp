#include "audio/OutputMix.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "audio/HallReverb.h"
#include "audio/Singer.h"

namespace {

constexpr double rate = 48000.0;
constexpr std::int64_t block = 64;

// Six singers whose jitter buffers are fed the same way for every pool made
// with the same seed, one block ahead of the reader, so that two pools
// produce the same voices sample for sample.
struct Pool {
    explicit Pool(std::array<float, 6> mixes, std::uint32_t seed = 5) : random(seed) {
        for (std::int64_t slot = 0; slot < 6; ++slot) {
            singers.push_back(std::make_unique<Singer>(slot, rate, 0.0, 25.0));
            Singer& s = *singers.back();
            s.params.reverb.set(mixes[static_cast<std::size_t>(slot)]);
            s.applyReverb();
            pointers.push_back(&s);
        }
    }
    void bind(std::size_t slot) { singers[slot]->id = 100 + slot; }
    // Writes one block of a different tone plus noise into every bound voice.
    void feed(std::int64_t n) {
        std::normal_distribution<float> noise(0.0f, 0.02f);
        for (std::size_t slot = 0; slot < 6; ++slot) {
            std::vector<float> x(static_cast<std::size_t>(n));
            for (std::int64_t i = 0; i < n; ++i) {
                const double t = static_cast<double>(written + i) / rate;
                x[static_cast<std::size_t>(i)] =
                    0.2f * static_cast<float>(std::sin(
                               2.0 * M_PI * (220.0 + 110.0 * static_cast<double>(slot)) * t)) +
                    noise(random);
            }
            if (singers[slot]->id != 0) {
                singers[slot]->jb.write(static_cast<std::uint32_t>(written), x.data(), n,
                                        static_cast<double>(written + n) / rate);
            }
        }
        written += n;
    }
    std::vector<std::unique_ptr<Singer>> singers;
    std::vector<Singer*> pointers;
    std::mt19937 random;
    std::int64_t written = 0;
};

struct Stereo {
    std::vector<float> left, right;
};

// Runs the shared-bus mix for `blocks` blocks.
Stereo mixOf(Pool& pool, int blocks) {
    OutputMix mix(pool.pointers);
    Stereo out;
    std::vector<float> l(block), r(block);
    pool.feed(240 + block);
    for (int b = 0; b < blocks; ++b) {
        pool.feed(block);
        mix.render(l.data(), r.data(), block);
        out.left.insert(out.left.end(), l.begin(), l.end());
        out.right.insert(out.right.end(), r.begin(), r.end());
    }
    return out;
}

// The same output built the way a desk with one reverb per channel does:
// every singer through its own reverb instance with its own wet/dry mix.
Stereo separateReverbs(Pool& pool, int blocks) {
    std::vector<std::unique_ptr<HallReverb>> reverbs;
    for (int i = 0; i < 6; ++i) {
        reverbs.push_back(std::make_unique<HallReverb>(48000));
    }
    Stereo out;
    std::vector<float> v(block), wl(block), wr(block);
    float* channels[1] = {v.data()};
    pool.feed(240 + block);
    for (int b = 0; b < blocks; ++b) {
        pool.feed(block);
        std::vector<float> l(block, 0.0f), r(block, 0.0f);
        for (std::size_t slot = 0; slot < 6; ++slot) {
            Singer& s = *pool.singers[slot];
            s.render(block, channels, 1);
            reverbs[slot]->process(v.data(), wl.data(), wr.data(), block);
            const float m = s.reverb.mix() / 100.0f;
            for (std::int64_t i = 0; i < block; ++i) {
                const auto k = static_cast<std::size_t>(i);
                l[k] += (1.0f - m) * v[k] + m * wl[k];
                r[k] += (1.0f - m) * v[k] + m * wr[k];
            }
        }
        out.left.insert(out.left.end(), l.begin(), l.end());
        out.right.insert(out.right.end(), r.begin(), r.end());
    }
    return out;
}

float peak(const std::vector<float>& x) {
    float p = 0.0f;
    for (float v : x) {
        p = std::max(p, std::fabs(v));
    }
    return p;
}

TEST(OutputMixTest, SharedReverbBusEqualsOneReverbPerSinger) {
    const std::array<float, 6> mixes{0.0f, 10.0f, 20.0f, 55.0f, 80.0f, 100.0f};
    Pool shared(mixes), separate(mixes);
    for (std::size_t slot = 0; slot < 6; ++slot) {
        shared.bind(slot);
        separate.bind(slot);
    }
    const int blocks = 48000 / block; // one second, well into the reverb tails
    const Stereo a = mixOf(shared, blocks);
    const Stereo b = separateReverbs(separate, blocks);
    const float scale = std::max(peak(b.left), peak(b.right));
    ASSERT_GT(scale, 0.1f);
    float worst = 0.0f;
    for (std::size_t i = 0; i < a.left.size(); ++i) {
        worst = std::max(worst, std::fabs(a.left[i] - b.left[i]));
        worst = std::max(worst, std::fabs(a.right[i] - b.right[i]));
    }
    EXPECT_LT(worst, 1e-5f * scale);
}

TEST(OutputMixTest, NoBoundSingerGivesDigitalSilence) {
    Pool pool({20, 20, 20, 20, 20, 20});
    const Stereo out = mixOf(pool, 1000);
    EXPECT_EQ(peak(out.left), 0.0f);
    EXPECT_EQ(peak(out.right), 0.0f);
}

TEST(OutputMixTest, DryMixIsTheVoiceItselfAndFullWetHasNoDryPart) {
    for (float percent : {0.0f, 100.0f}) {
        SCOPED_TRACE(percent);
        Pool mixed({percent, 20, 20, 20, 20, 20}), alone({percent, 20, 20, 20, 20, 20});
        mixed.bind(0);
        alone.bind(0);
        const Stereo out = mixOf(mixed, 750);
        // The voice on its own, and the reverb's answer to it.
        HallReverb reverb(48000);
        std::vector<float> v(block), wl(block), wr(block);
        float* channels[1] = {v.data()};
        alone.feed(240 + block);
        for (std::size_t b = 0; b < 750; ++b) {
            alone.feed(block);
            alone.singers[0]->render(block, channels, 1);
            reverb.process(v.data(), wl.data(), wr.data(), block);
            for (std::size_t i = 0; i < block; ++i) {
                const std::size_t k = b * block + i;
                if (percent == 0.0f) {
                    ASSERT_EQ(out.left[k], v[i]) << k;
                    ASSERT_EQ(out.right[k], v[i]) << k;
                } else {
                    ASSERT_EQ(out.left[k], wl[i]) << k;
                    ASSERT_EQ(out.right[k], wr[i]) << k;
                }
            }
        }
        EXPECT_GT(peak(out.left), 0.05f);
    }
}

TEST(OutputMixTest, MixChangeRampsAcrossOneBlockWithoutOvershoot) {
    Pool pool({0, 20, 20, 20, 20, 20});
    pool.bind(0);
    OutputMix mix(pool.pointers);
    std::vector<float> l(block), r(block);
    pool.feed(240 + block);
    for (int b = 0; b < 200; ++b) {
        pool.feed(block);
        mix.render(l.data(), r.data(), block);
    }
    // The voice at 0 % is the output itself; now turn it fully wet.
    const float before = peak(l);
    ASSERT_GT(before, 0.05f);
    pool.singers[0]->params.reverb.set(100.0f);
    pool.singers[0]->applyReverb();
    pool.feed(block);
    mix.render(l.data(), r.data(), block);
    EXPECT_LE(peak(l), 1.0f);
    EXPECT_LT(std::fabs(l[block - 1]), 0.05f * before); // the dry part is gone by the block's end
    EXPECT_GT(std::fabs(l[0]), 0.0f);                   // and still there at its start
    // The wet answer starts only after the 30 ms pre-delay, so the next
    // 20 ms are silent: nothing of the dry voice is left.
    for (int b = 0; b < 15; ++b) {
        pool.feed(block);
        mix.render(l.data(), r.data(), block);
        EXPECT_LT(peak(l), 1e-6f) << b;
    }
}

} // namespace
