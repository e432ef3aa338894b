#pragma once

// Plays test signals through a jitter buffer as a phone that loses packets,
// with and without concealment, and measures what the listener gets in the
// holes against the loss-free signal. Shared by the concealment benchmark
// and its tests.

#include <cstdint>
#include <vector>

namespace concealreplay {

constexpr double rate = 48000.0;
constexpr std::int64_t packetFrames = 240;
constexpr std::int64_t blockFrames = 64;

// A sustained sung "ah" at 220 Hz with a 5.5 Hz vibrato of +/-3 %, its
// harmonics shaped by three formants, and breath noise of the given RMS
// (about 37 dB below the voice by default).
std::vector<float> sungVowel(double seconds, double breath = 0.0005, std::uint32_t seed = 1);
// The phone simulator's voice-like test phrase (tunvoy-phone --phrase).
std::vector<float> phrase(double seconds);

// What the reader delivers, position by position, when `signal` arrives in
// 240-sample packets of which those with lost[k] never do, read in 64-frame
// blocks from a buffer with a fixed target of bufferMs (deeper than the
// longest hole, so that every hole is already known when the reader
// reaches it and runs with and without losses stay aligned), through the
// concealment or as the buffer hands it out.
std::vector<float> play(const std::vector<float>& signal, const std::vector<bool>& lost,
                        bool conceal, double bufferMs = 25.0);

// Packet losses: each packet from `first` on lost with probability p; or
// bursts of 2-4 packets starting with probability p.
std::vector<bool> randomLoss(std::int64_t packets, double p, std::uint32_t seed,
                             std::int64_t first);
std::vector<bool> burstLoss(std::int64_t packets, double p, std::uint32_t seed, std::int64_t first);

struct Quality {
    std::int64_t spans = 0;    // runs of lost packets
    std::int64_t segments = 0; // lost packets with sound in them
    // Mean over those packets of the SNR of `played` against the loss-free
    // signal, each limited to -10 .. 35 dB; silence in the holes scores 0.
    double segmentalSnrDb = 0.0;
    // Energy above 4 kHz of the error in 2 ms around each span's start and
    // end, summed over the spans.
    double edgeEnergy = 0.0;
    double startEnergy = 0.0; // the share of the spans' starts
};
Quality measure(const std::vector<float>& clean, const std::vector<float>& played,
                const std::vector<bool>& lost);

} // namespace concealreplay
