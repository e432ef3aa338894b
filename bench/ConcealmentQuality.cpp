// How well lost packets are concealed: the phone simulator's phrase and a
// sustained sung vowel, 60 s each, played through a jitter buffer that
// loses packets at random (1, 3 and 5 %) or in bursts of 2-4 packets, once
// with the holes left silent (as the buffer hands them out) and once
// concealed. Per row: the segmental SNR over the lost packets against the
// loss-free signal (silence scores 0 dB), and the click at the holes'
// edges, the energy above 4 kHz of the error in 2 ms around each edge, in
// dB below what silence leaves, over both edges and over the starts and
// the ends alone. The vowel comes twice: with breath noise, which no
// concealment can predict and which therefore sets a floor under the click
// figure, and without. Beside each click figure the bound that this floor
// sets: the figure of an oracle that fills each hole with the voice's
// deterministic part exactly (the vowel without its breath noise) and
// misses only the noise, so that its error is the breath noise alone; for
// the signals without noise the oracle is exact (no error, no bound).
// Last, whether a loss-free stream comes out
// bit-identical through the concealment. Every loss pattern is drawn from
// its own seed, so runs are reproducible.
//
// usage: ConcealmentQuality
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "ConcealmentReplay.h"

using namespace concealreplay;

int main() {
    constexpr double seconds = 60.0;
    struct Signal {
        const char* name;
        std::vector<float> samples;
        // The signal's deterministic part where it has noise; empty: none.
        std::vector<float> voice;
    };
    const Signal signals[] = {{"sung vowel", sungVowel(seconds), sungVowel(seconds, 0.0)},
                              {"vowel, no breath", sungVowel(seconds, 0.0), {}},
                              {"phrase", phrase(seconds), {}}};
    struct Pattern {
        const char* name;
        bool bursts;
        double p;
    };
    const Pattern patterns[] = {
        {"random 1 %", false, 0.01},
        {"random 3 %", false, 0.03},
        {"random 5 %", false, 0.05},
        {"bursts 2-4", true, 0.01},
    };
    std::printf("concealment: %.0f s per row, 240-sample packets, 64-frame reads, 25 ms buffer\n",
                seconds);
    std::printf("SNR: segmental, dB; click: dB below silence's, at all edges, starts, ends;\n"
                "oracle: the click of a concealment that misses only the noise\n");
    std::printf("%-16s %-11s %6s %8s %11s %14s %12s %7s %7s %14s %7s %7s\n", "signal", "loss",
                "spans", "packets", "SNR silent", "SNR concealed", "click edges", "starts", "ends",
                "oracle edges", "starts", "ends");
    bool identical = true;
    for (const Signal& s : signals) {
        const auto packets = static_cast<std::int64_t>(s.samples.size()) / packetFrames;
        const std::vector<bool> none;
        const std::vector<float> clean = play(s.samples, none, false);
        const std::vector<float> through = play(s.samples, none, true);
        const std::vector<float> voice =
            s.voice.empty() ? std::vector<float>{} : play(s.voice, none, false);
        identical = identical && through.size() == clean.size() &&
                    std::memcmp(through.data(), clean.data(), clean.size() * sizeof(float)) == 0;
        std::uint32_t seed = 1;
        for (const Pattern& p : patterns) {
            // No loss in the first second and the last 0.1 s.
            std::vector<bool> lost =
                p.bursts ? burstLoss(packets, p.p, seed, 200) : randomLoss(packets, p.p, seed, 200);
            for (std::int64_t k = packets - 20; k < packets; ++k) {
                lost[static_cast<std::size_t>(k)] = false;
            }
            ++seed;
            const Quality silent = measure(clean, play(s.samples, lost, false), lost);
            const Quality concealed = measure(clean, play(s.samples, lost, true), lost);
            const double click = 10.0 * std::log10(silent.edgeEnergy / concealed.edgeEnergy);
            const double starts = 10.0 * std::log10(silent.startEnergy / concealed.startEnergy);
            const double ends = 10.0 * std::log10((silent.edgeEnergy - silent.startEnergy) /
                                                  (concealed.edgeEnergy - concealed.startEnergy));
            std::printf("%-16s %-11s %6lld %8lld %11.2f %14.2f %12.1f %7.1f %7.1f", s.name, p.name,
                        static_cast<long long>(concealed.spans),
                        static_cast<long long>(concealed.segments), silent.segmentalSnrDb,
                        concealed.segmentalSnrDb, click, starts, ends);
            if (voice.empty()) {
                std::printf(" %14s %7s %7s\n", "exact", "exact", "exact");
                continue;
            }
            // The oracle: the loss-free stream, with the voice alone in the holes.
            std::vector<float> oracle = clean;
            const auto frames = static_cast<std::size_t>(packetFrames);
            for (std::size_t k = 0; k < lost.size(); ++k) {
                if (!lost[k]) {
                    continue;
                }
                for (std::size_t i = k * frames; i < std::min(oracle.size(), (k + 1) * frames);
                     ++i) {
                    oracle[i] = voice[i];
                }
            }
            const Quality bound = measure(clean, oracle, lost);
            std::printf(" %14.1f %7.1f %7.1f\n",
                        10.0 * std::log10(silent.edgeEnergy / bound.edgeEnergy),
                        10.0 * std::log10(silent.startEnergy / bound.startEnergy),
                        10.0 * std::log10((silent.edgeEnergy - silent.startEnergy) /
                                          (bound.edgeEnergy - bound.startEnergy)));
        }
    }
    std::printf("loss-free stream through the concealment: %s\n",
                identical ? "bit-identical" : "DIFFERENT");
    return identical ? 0 : 1;
}
