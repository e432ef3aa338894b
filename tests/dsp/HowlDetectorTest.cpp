// The howl detector on signals made here: a howl building up under a voice
// fires within a bounded number of hops; a steady tone, held sung vowels,
// the voice-like phrase, white noise and silence never do.
#include "dsp/HowlDetector.h"

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "phone/Source.h"
#include "support/Voice.h"

namespace {

constexpr double kRate = 48000.0;

// Only the first firing keeps its place and frequency; later ones add to the count alone.
struct Result {
    // Counted from 1, because the hop number goes up before the peaks are read.
    std::int64_t firstHowlHop = -1; // -1: never
    float hz = 0.0f;
    // Counts howling peaks rather than hops: two flagged in the same hop add 2.
    std::int64_t howlHops = 0;
};

// Feeds `seconds` of the signal in 64-sample blocks, as the audio thread does.
Result listen(const std::function<float(std::int64_t)>& signal, double seconds) {
    HowlDetector d(kRate);
    Result r;
    // Every case's length is a whole number of blocks, such as 2 s = 96000 samples = 1500 blocks;
    // another length would run on to the end of its last block.
    const auto total = static_cast<std::int64_t>(seconds * kRate);
    std::vector<float> block(64);
    std::int64_t hop = 0;
    for (std::int64_t at = 0; at < total; at += 64) {
        // The signal is asked for each sample once and in order. The voice and noise generators
        // ignore the index and advance their own state, so a skipped or repeated call would shift
        // them.
        for (std::int64_t i = 0; i < 64; ++i)
            block[static_cast<std::size_t>(i)] = signal(at + i);
        std::int64_t done = 0;
        while (done < 64) {
            // No write crosses a hop boundary, so the peaks can be read right after the hop that
            // made them. The loop needs untilHop() to be at least 1, or `done` would stand still.
            const std::int64_t n = std::min<std::int64_t>(64 - done, d.untilHop());
            if (d.write(block.data() + done, n)) {
                ++hop;
                for (int c = 0; c < d.peakCount(); ++c) {
                    if (!d.peaks()[c].howl)
                        continue;
                    ++r.howlHops;
                    // If several peaks howl in that first hop, the one listed first gives the
                    // frequency.
                    if (r.firstHowlHop < 0) {
                        r.firstHowlHop = hop;
                        r.hz = d.peaks()[c].hz;
                    }
                }
            }
            done += n;
        }
    }
    return r;
}

// The phone simulator's phrase, a sample at a time.
float nextSample(Source& phrase) {
    float x = 0.0f;
    phrase.fill(&x, 1);
    return x;
}

double sine(std::int64_t t, double hz) {
    return std::sin(2.0 * M_PI * hz * static_cast<double>(t) / kRate);
}

TEST(HowlDetectorTest, FindsGrowingPeaksAndNothingElse) {
    struct Case {
        std::string name;
        // Builds the signal anew for each run, so a generator's state starts fresh.
        std::function<std::function<float(std::int64_t)>()> make;
        double seconds;
        double howlHz;           // 0: must never fire
        std::int64_t withinHops; // counted from the start of the growth
        std::int64_t growthStart;
    };
    // A howl as a room makes it: a loop gain 3 dB past 0 dB over a round
    // trip of about 30 ms grows by 100 dB/s until the auto-level holds it.
    const auto howlUnder = [](double hz, double dbPerSecond, double fromDb, double startS,
                              std::function<float()> under) {
        // Captures by copy, as the signal outlives this call. Copies of `under` still share one
        // voice through its shared_ptr.
        return [=](std::int64_t t) {
            const double s = static_cast<double>(t) / kRate;
            // Before the start the sine is at -200 dB, an amplitude of 1e-10. With -60 dB, 100
            // dB/s and a start at 0.5 s it reaches -10 dB at 1.0 s and stops at -6 dB, about half
            // of full scale, at 1.04 s.
            const double db =
                s < startS ? -200.0 : std::min(-6.0, fromDb + dbPerSecond * (s - startS));
            return static_cast<float>(under() + std::pow(10.0, db / 20.0) * sine(t, hz));
        };
    };
    // The growth starts at 0.5 s in both howl cases, hence hopsPerSecond / 2 as their growthStart;
    // change the two together.
    const std::int64_t hopsPerSecond = static_cast<std::int64_t>(kRate / HowlDetector::hop);
    const std::vector<Case> cases = {
        {"howl at 2.5 kHz under the phrase",
         [&] {
             auto voice = std::make_shared<Source>(Source::phrase(0.25, kRate));
             return howlUnder(2500.0, 100.0, -60.0, 0.5, [voice] { return nextSample(*voice); });
         },
         2.0, 2500.0, hopsPerSecond / 2, hopsPerSecond / 2},
        {"slow howl at 700 Hz under a vowel",
         [&] {
             // The third harmonic of 220 Hz is 660 Hz, so the 3 Hz tolerance below tells the howl
             // from the voice. At 40 dB/s it has risen from -50 to -10 dB when its one second is
             // up.
             auto voice = std::make_shared<testsupport::Vowel>(220.0, 0.25, kRate, 700, 1200);
             return howlUnder(700.0, 40.0, -50.0, 0.5, [voice] { return voice->next(); });
         },
         3.0, 700.0, hopsPerSecond, hopsPerSecond / 2},
        {"steady tone",
         [] { return [](std::int64_t t) { return 0.25f * static_cast<float>(sine(t, 440.0)); }; },
         4.0, 0.0, 0, 0},
        {"steady high tone after silence",
         [] {
             // The tone jumps from nothing to full level at 0.5 s: a sudden onset must not pass
             // for growth.
             return [](std::int64_t t) {
                 return t < 24000 ? 0.0f : 0.5f * static_cast<float>(sine(t, 2500.0));
             };
         },
         4.0, 0.0, 0, 0},
        {"vowel a on 220 Hz",
         [] {
             auto v = std::make_shared<testsupport::Vowel>(220.0, 0.25, kRate, 700, 1200);
             return [v](std::int64_t) { return v->next(); };
         },
         4.0, 0.0, 0, 0},
        {"vowel i on 523 Hz swelling over 2 s",
         [] {
             auto v = std::make_shared<testsupport::Vowel>(523.0, 0.25, kRate, 300, 2300, 0.4, 2.0);
             return [v](std::int64_t) { return v->next(); };
         },
         4.0, 0.0, 0, 0},
        {"vowel o on 330 Hz without vibrato",
         [] {
             auto v = std::make_shared<testsupport::Vowel>(330.0, 0.25, kRate, 500, 900, 0.0, 1.0);
             return [v](std::int64_t) { return v->next(); };
         },
         4.0, 0.0, 0, 0},
        {"phrase",
         [] {
             auto v = std::make_shared<Source>(Source::phrase(0.25, kRate));
             return [v](std::int64_t) { return nextSample(*v); };
         },
         10.0, 0.0, 0, 0},
        {"white noise",
         [] {
             // The fixed seed gives the same noise on every run.
             auto g = std::make_shared<std::mt19937>(7);
             return [g](std::int64_t) {
                 return std::uniform_real_distribution<float>(-0.2f, 0.2f)(*g);
             };
         },
         4.0, 0.0, 0, 0},
        {"silence", [] { return [](std::int64_t) { return 0.0f; }; }, 2.0, 0.0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = listen(c.make(), c.seconds);
        if (c.howlHz == 0.0) {
            EXPECT_EQ(r.firstHowlHop, -1) << "fired at " << r.hz << " Hz";
            continue;
        }
        // Must stop here on -1: less growthStart it would be negative and pass the next check. It
        // also ends the whole test, so later cases don't run.
        ASSERT_GE(r.firstHowlHop, 0);
        EXPECT_LE(r.firstHowlHop - c.growthStart, c.withinHops);
        EXPECT_NEAR(r.hz, c.howlHz, 3.0);
        std::printf("%s: fired %lld hops after the growth began\n", c.name.c_str(),
                    static_cast<long long>(r.firstHowlHop - c.growthStart));
    }
}

} // namespace
