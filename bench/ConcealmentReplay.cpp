/*
 * Synthesises test signals, draws packet loss patterns, runs a signal through the jitter buffer
 * with those losses, and scores the result. The pieces are joined by position: packet k covers
 * samples k * 240 to k * 240 + 239 in the signal, the loss vector and the played output alike. A
 * caller plays the same signal with and without losses and passes both outputs to the measurement,
 * which subtracts them sample by sample. Random draws come from generators seeded by the caller,
 * and time is counted in samples, not read from a clock.
 */
#include "ConcealmentReplay.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

#include "audio/Concealment.h"
#include "dsp/Biquad.h"
#include "net/JitterBuffer.h"
#include "phone/Source.h"

namespace concealreplay {

namespace {

constexpr double twoPi = 2.0 * std::numbers::pi;

} // namespace

std::vector<float> sungVowel(double seconds, double breath, std::uint32_t seed) {
    const auto n = static_cast<std::size_t>(seconds * rate);
    std::vector<float> x(n);
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    double phase = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double f0 = 220.0 * (1.0 + 0.03 * std::sin(twoPi * 5.5 * t));
        // The phase is accumulated because f0 changes with every sample; computing it as f0 * t
        // would let the vibrato swing the pitch further and further as t grows.
        phase += twoPi * f0 / rate;
        double v = 0.0;
        // f0 moves between 213.4 and 226.6 Hz, so 35 to 37 harmonics fit below 8 kHz.
        for (int h = 1; h * f0 < 8000.0; ++h) {
            const double f = h * f0;
            // Three resonance peaks over a floor of 0.01, which keeps the harmonics between them
            // from vanishing. The third harmonic at 660 Hz gets about 0.91 from the first peak,
            // before the division by h.
            const double w = 1.0 / (1.0 + std::pow((f - 700.0) / 130.0, 2)) +
                             0.6 / (1.0 + std::pow((f - 1200.0) / 150.0, 2)) +
                             0.25 / (1.0 + std::pow((f - 2600.0) / 250.0, 2)) + 0.01;
            v += w * std::sin(h * phase) / h;
        }
        const double swell = 1.0 + 0.1 * std::sin(twoPi * 0.7 * t);
        // The voice part doesn't depend on the noise, so a call with breath 0 returns exactly the
        // voice beneath a noisy one. The oracle in the quality benchmark relies on this.
        x[i] = static_cast<float>(0.12 * swell * v + breath * noise(random));
    }
    return x;
}

std::vector<float> phrase(double seconds) {
    const auto n = static_cast<std::int64_t>(seconds * rate);
    std::vector<float> x(static_cast<std::size_t>(n));
    Source::phrase(0.25, rate).fill(x.data(), n);
    return x;
}

std::vector<float> play(const std::vector<float>& signal, const std::vector<bool>& lost,
                        bool conceal, double bufferMs) {
    JitterBuffer jb(rate, bufferMs, bufferMs);
    Concealment concealment(rate, blockFrames);
    const auto total = static_cast<std::int64_t>(signal.size());
    // Target plus one block: at 25 ms and 48 kHz that is 1200 + 64 = 1264 samples ahead of the
    // reader.
    const std::int64_t need = jb.targetSamples() + blockFrames;
    std::vector<float> out(signal.size(), 0.0f);
    std::vector<float> block(static_cast<std::size_t>(blockFrames));
    std::int64_t next = 0;    // position of the next packet to send
    std::int64_t played = -1; // output position of the next block, once playing
    double now = 0.0;
    while (played < total) {
        // The phone stays just far enough ahead that the buffer never skips.
        while (next < total && next < jb.readPosition() + need) {
            const std::int64_t n = std::min(packetFrames, total - next);
            const auto k = static_cast<std::size_t>(next / packetFrames);
            // An empty or short loss vector means that the remaining packets arrive. A lost packet
            // is only left unwritten; next still moves past it, so later packets keep their
            // positions and the buffer sees a gap.
            if (k >= lost.size() || !lost[k]) {
                jb.write(static_cast<std::uint32_t>(next), signal.data() + next, n, now);
            }
            next += n;
        }
        // Everything is sent and less than a block remains; positions not reached stay zero in the
        // output.
        if (next >= total && jb.queuedSamples() < blockFrames) {
            break;
        }
        const std::int64_t before = jb.readPosition();
        if (conceal) {
            concealment.read(jb, block.data(), blockFrames);
        } else {
            jb.read(block.data(), blockFrames, 1.0f);
        }
        // Simulated time, 64 / 48000 s or about 1.33 ms per read, which stamps the packets written
        // next.
        now += static_cast<double>(blockFrames) / rate;
        // Blocks read before the read position first moves are dropped; that first move fixes
        // where the output begins.
        if (played < 0 && jb.readPosition() > before) {
            played = before;
        }
        if (played >= 0) {
            for (std::int64_t i = 0; i < blockFrames && played + i < total; ++i) {
                out[static_cast<std::size_t>(played + i)] = block[static_cast<std::size_t>(i)];
            }
            played += blockFrames;
        }
    }
    return out;
}

std::vector<bool> randomLoss(std::int64_t packets, double p, std::uint32_t seed,
                             std::int64_t first) {
    std::vector<bool> lost(static_cast<std::size_t>(packets), false);
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (std::int64_t k = first; k < packets; ++k) {
        // One draw per packet, so with equal seed and first a larger p loses the same packets plus
        // further ones.
        lost[static_cast<std::size_t>(k)] = unit(random) < p;
    }
    return lost;
}

std::vector<bool> burstLoss(std::int64_t packets, double p, std::uint32_t seed,
                            std::int64_t first) {
    std::vector<bool> lost(static_cast<std::size_t>(packets), false);
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_int_distribution<int> length(2, 4);
    for (std::int64_t k = first; k < packets; ++k) {
        if (unit(random) < p) {
            const int n = length(random);
            for (int i = 0; i < n && k < packets; ++i, ++k) {
                lost[static_cast<std::size_t>(k)] = true;
            }
            // With a burst of 3 at packet 200, the inner loop leaves k at 203, this makes it 204
            // and the outer loop 205: packets 203 and 204 arrive without a draw.
            ++k; // a burst ends with a packet that arrives
        }
    }
    return lost;
}

Quality measure(const std::vector<float>& clean, const std::vector<float>& played,
                const std::vector<bool>& lost) {
    Quality q;
    const std::size_t n = std::min(clean.size(), played.size());
    // The error above 4 kHz: a fourth-order Butterworth high-pass.
    std::vector<float> high(n);
    Biquad a, b;
    a.setHighPass(4000.0f, static_cast<float>(rate), 0.5412f);
    b.setHighPass(4000.0f, static_cast<float>(rate), 1.3066f);
    // The filter runs over the whole error in order, since its state carries from sample to
    // sample; the edge windows are then cut from its output.
    for (std::size_t i = 0; i < n; ++i) {
        high[i] = b.step(a.step(played[i] - clean[i]));
    }
    const std::int64_t edgeHalf = static_cast<std::int64_t>(rate * 0.001);
    auto edgeEnergy = [&](std::int64_t edge) {
        double e = 0.0;
        for (std::int64_t i = std::max<std::int64_t>(0, edge - edgeHalf);
             i < std::min<std::int64_t>(static_cast<std::int64_t>(n), edge + edgeHalf); ++i) {
            e += static_cast<double>(high[static_cast<std::size_t>(i)]) *
                 high[static_cast<std::size_t>(i)];
        }
        return e;
    };
    double snrSum = 0.0;
    for (std::size_t k = 0; k < lost.size(); ++k) {
        const auto from = static_cast<std::int64_t>(k) * packetFrames;
        const std::int64_t to = from + packetFrames;
        if (!lost[k] || to > static_cast<std::int64_t>(n)) {
            continue;
        }
        // Neighbouring lost packets form one span. If 5, 6 and 7 are lost, the start is at sample
        // 1200 and the end at 1920, and the joints between them add nothing.
        if (k == 0 || !lost[k - 1]) {
            q.spans += 1;
            q.startEnergy += edgeEnergy(from);
            q.edgeEnergy += edgeEnergy(from);
        }
        if (k + 1 >= lost.size() || !lost[k + 1]) {
            q.edgeEnergy += edgeEnergy(to);
        }
        double signal = 0.0, error = 0.0;
        for (std::int64_t i = from; i < to; ++i) {
            const double s = clean[static_cast<std::size_t>(i)];
            const double d = played[static_cast<std::size_t>(i)] - s;
            signal += s * s;
            error += d * d;
        }
        // Packets without sound (the phrase's pauses) score nothing either way.
        if (signal < 1e-8 * static_cast<double>(packetFrames)) {
            // The limit is a mean square of 1e-8, an RMS of 0.0001. The span and its edges have
            // been counted by now, so a silent packet is left out of the SNR alone.
            continue;
        }
        // An exact packet would divide by zero and gets the upper limit instead. The clamp keeps
        // single packets from dominating the mean: an error of ten times the signal's amplitude
        // gives -20 dB and counts as -10.
        const double snr = error > 0.0 ? 10.0 * std::log10(signal / error) : 35.0;
        snrSum += std::clamp(snr, -10.0, 35.0);
        q.segments += 1;
    }
    q.segmentalSnrDb = q.segments > 0 ? snrSum / static_cast<double>(q.segments) : 0.0;
    return q;
}

} // namespace concealreplay
