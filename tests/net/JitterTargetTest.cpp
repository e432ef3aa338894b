#include "net/JitterTarget.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr std::int64_t ringHalf = 16384;

// Seconds a packet ending at stream time t (seconds) arrives later than on
// a perfectly steady network.
using Extra = double (*)(double t);

double onTime(double) {
    return 0.0;
}

// Every other packet 4.2 ms late: the 98th percentile is in the bin of
// 4.0 to 4.5 ms.
double alternate4ms(double t) {
    return static_cast<long long>(t * 200.0 + 0.5) % 2 == 0 ? 0.0042 : 0.0;
}

// Every other packet 30 ms late.
double alternate30ms(double t) {
    return static_cast<long long>(t * 200.0 + 0.5) % 2 == 0 ? 0.030 : 0.0;
}

// From 20 s to 22 s, jitter of 0 to 20 ms (a sawtooth over 7 packets).
double burst(double t) {
    if (t < 20.0 || t >= 22.0) {
        return 0.0;
    }
    return 0.020 * static_cast<double>(static_cast<long long>(t * 200.0 + 0.5) % 7) / 6.0;
}

// A stall of `ms` every `period` seconds from 10 s until `until`: the network holds
// the packets back and releases them together.
template <int ms, int period, int until = 1000> double stalls(double t) {
    if (t < 10.0 || t >= until) {
        return 0.0;
    }
    const double into = std::fmod(t - 10.0, period);
    const double stall = ms / 1000.0;
    return into < stall ? stall - into : 0.0;
}

// A stall every 20 s from 10 s on, of 100 ms and of 200 ms by turns.
double mixedStalls(double t) {
    if (t < 10.0) {
        return 0.0;
    }
    const double stall = std::fmod(t - 10.0, 40.0) < 20.0 ? 0.100 : 0.200;
    const double into = std::fmod(t - 10.0, 20.0);
    return into < stall ? stall - into : 0.0;
}

// One packet 15 ms late every 3 s: a lone outlier, no run.
double lonePackets(double t) {
    const auto packet = static_cast<long long>(t * 200.0 + 0.5);
    return t >= 10.0 && packet % 600 == 0 ? 0.015 : 0.0;
}

struct Stream {
    double rate = 48000.0;
    double jitterMs = 0.0;
    double maxMs = 25.0;
    std::int64_t limit = ringHalf;
    std::int64_t packet = 240;
    double seconds = 60.0;
    Extra extra = onTime;
    double clockRatio = 1.0; // what the reader estimates
    double phoneRatio = 1.0; // the phone's real clock against the receiver's
};

struct Point {
    double t;       // stream seconds at the packet's end
    double arrival; // receiver seconds
    std::int64_t target;
};

// Feeds the packets of `s` from stream second `from` on; the target after
// every packet.
std::vector<Point> replay(JitterTarget& target, const Stream& s, double from = 0.0) {
    std::vector<Point> track;
    for (auto end = static_cast<std::int64_t>(from * s.rate) + s.packet;
         static_cast<double>(end) / s.rate <= s.seconds; end += s.packet) {
        const double t = static_cast<double>(end) / s.rate;
        const double arrival = t / s.phoneRatio + 0.020 + s.extra(t);
        target.arrive(end - static_cast<std::int64_t>(from * s.rate), s.packet, arrival,
                      s.clockRatio);
        track.push_back({t, arrival, target.target()});
    }
    return track;
}

// The target after the last packet up to `at` seconds (-1 before the first).
std::int64_t targetAt(const std::vector<Point>& track, double at) {
    std::int64_t last = -1;
    for (const Point& p : track) {
        if (p.t > at + 1e-9) {
            break;
        }
        last = p.target;
    }
    return last;
}

// Once estimated (from the 16th packet on), the target stays within the
// ceiling and never falls faster than fallMsPerSecond since it last moved.
void expectLimitsAndFallRate(const std::vector<Point>& track, const JitterTarget& target) {
    std::size_t moved = 15;
    for (std::size_t i = 16; i < track.size(); ++i) {
        ASSERT_GE(track[i].target, 0) << track[i].t;
        ASSERT_LE(track[i].target, target.maxTarget) << track[i].t;
        if (track[i].target == track[i - 1].target) {
            continue;
        }
        const double seconds = track[i].arrival - track[moved].arrival;
        ASSERT_LE(static_cast<double>(track[moved].target - track[i].target),
                  JitterTarget::fallMsPerSecond * seconds * target.rate / 1000.0)
            << track[i].t;
        moved = i;
    }
}

// ---------------------------------------------------------------------------

struct TargetCase {
    const char* name;
    Stream stream;
    // (stream seconds, target in samples after the last packet by then).
    std::vector<std::pair<double, std::int64_t>> expected;
};

void PrintTo(const TargetCase& c, std::ostream* os) {
    *os << c.name;
}

class JitterTargetTable : public ::testing::TestWithParam<TargetCase> {};

TEST_P(JitterTargetTable, ArrivalsGiveTheTarget) {
    const TargetCase& c = GetParam();
    JitterTarget target(c.stream.rate, c.stream.jitterMs, c.stream.maxMs, c.stream.limit);
    const auto track = replay(target, c.stream);
    for (const auto& [at, expected] : c.expected) {
        EXPECT_EQ(targetAt(track, at), expected) << "at " << at << " s";
    }
    if (c.stream.jitterMs == 0.0) {
        expectLimitsAndFallRate(track, target);
    }
}

std::string caseName(const ::testing::TestParamInfo<TargetCase>& info) {
    return info.param.name;
}

// 1 ms plus the upper edge of the 0.5 ms bin plus one packet, at 48 kHz
// with 240-sample packets: the target of extra delays in bin `bin`.
constexpr std::int64_t binTarget(std::int64_t bin) {
    return 48 + (bin + 1) * 24 + 240;
}
constexpr std::int64_t floorTarget = binTarget(0); // 312 samples, 6.5 ms
// A 100 ms stall's peak: 1 ms + 100 ms + one packet, less the 1 us that
// the delay floor has crept up at the stall's first packet (5088 - 0.05).
constexpr std::int64_t stallHeld = 48 + 4800 + 240 - 1;
// Falling, the target moves every 16th packet (80 ms) by the 11.52
// samples that 3 ms/s allow, truncated: 11.
constexpr std::int64_t fallStep = 11;

INSTANTIATE_TEST_SUITE_P(
    Streams, JitterTargetTable,
    ::testing::Values(
        // A clean stream: 5 ms until the 16th packet, then the floor.
        TargetCase{"Steady", {}, {{0.075, 240}, {0.080, floorTarget}, {60.0, floorTarget}}},
        TargetCase{"Steady64Samples",
                   {.packet = 64},
                   {{15 * 64 / 48000.0, 240}, {16 * 64 / 48000.0, 48 + 24 + 64}, {60.0, 136}}},
        // 44.1 kHz: 44.1 + 22.05 + 240 truncated once.
        TargetCase{"Steady44k", {.rate = 44100.0}, {{0.075, 220}, {60.0, 306}}},
        // Fixed targets never move, whatever the link; a negative one
        // stays at 5 ms; both are limited.
        TargetCase{
            "Fixed", {.jitterMs = 10.0, .extra = burst}, {{0.005, 480}, {21.0, 480}, {60.0, 480}}},
        TargetCase{"Negative", {.jitterMs = -3.0, .extra = burst}, {{21.0, 240}, {60.0, 240}}},
        TargetCase{"FixedAtTheLimit",
                   {.jitterMs = 1000.0, .limit = 4000, .seconds = 1.0},
                   {{0.005, 4000}, {1.0, 4000}}},
        // Constant jitter: every other packet 4.2 ms late (bin 8) is covered.
        TargetCase{"ConstantJitter",
                   {.extra = alternate4ms},
                   {{0.080, binTarget(8)}, {60.0, binTarget(8)}}},
        // More than the ceiling would take: held at it, and the ceiling at
        // the limit.
        TargetCase{"Ceiling", {.extra = alternate30ms}, {{0.080, 1200}, {60.0, 1200}}},
        TargetCase{"CeilingAboveTheLimit",
                   {.maxMs = 100.0, .limit = 1000, .extra = alternate30ms},
                   {{0.080, 1000}, {60.0, 1000}}},
        // A negative ceiling counts as 0: the target is never below zero.
        TargetCase{"NegativeCeiling", {.maxMs = -5.0}, {{0.075, 240}, {0.080, 0}, {60.0, 0}}},
        // A burst of 0 to 20 ms from 20 to 22 s raises the target at once
        // (16 packets in) up to the ceiling; after it the histogram forgets
        // it within 3 s, and the target comes down at the fall rate:
        // (1200 - 312) / 11 steps of 80 ms, back 10 s after the burst.
        TargetCase{"Burst",
                   {.extra = burst},
                   {{20.0, floorTarget},
                    {20.08, 768},
                    {20.32, 1200},
                    {25.0, 1200},
                    {25.04, 1200 - fallStep},
                    {32.0, floorTarget + fallStep},
                    {32.08, floorTarget},
                    {60.0, floorTarget}}},
        // 100 ms stalls every 10 s from 10 s to 50 s at a 150 ms ceiling.
        // The first raises the histogram's target (to 60 ms) and it falls
        // again; from the second on the peak detector holds the target at
        // the peak until no stall has come for twice their period (50.1 s
        // + 20 s); then it falls at the fall rate to the floor.
        TargetCase{"Stalls100msEvery10s",
                   {.maxMs = 150.0, .seconds = 120.0, .extra = stalls<100, 10, 60>},
                   {{10.0, floorTarget},
                    {10.08, 48 + 120 * 24 + 240},
                    {20.0, 1812},
                    {20.08, stallHeld},
                    {70.08, stallHeld},
                    {70.16, stallHeld - fallStep},
                    {104.8, floorTarget + 1},
                    {104.88, floorTarget},
                    {120.0, floorTarget}}},
        // Beyond the ceiling a stall costs a dropout whatever the target:
        // not held.
        TargetCase{"Stalls100msBeyondTheCeiling",
                   {.maxMs = 25.0, .extra = stalls<100, 10>},
                   {{10.08, 1200}, {18.0, floorTarget}, {20.08, 1200}, {28.0, floorTarget}}},
        // A minute apart they do not recur within the peak period: not held.
        TargetCase{"Stalls100msEvery60s",
                   {.maxMs = 150.0, .seconds = 150.0, .extra = stalls<100, 60>},
                   {{10.08, 48 + 120 * 24 + 240},
                    {31.04, floorTarget},
                    {70.08, 48 + 120 * 24 + 240},
                    {91.04, floorTarget}}},
        // Only peaks the ceiling covers count. The 200 ms stalls (at 30, 70
        // and 110 s) are left out: they raise the histogram's target (to its
        // last bin, 80 ms) only for a while. The 100 ms ones (at 10, 50 and
        // 90 s) hold the target from the second on, while it is still
        // falling from the first 200 ms stall.
        TargetCase{"MixedStalls",
                   {.maxMs = 150.0, .seconds = 120.0, .extra = mixedStalls},
                   {{10.08, 48 + 120 * 24 + 240},
                    {30.08, binTarget(159)},
                    {50.0, 1683},
                    {50.08, stallHeld},
                    {120.0, stallHeld}}},
        // A lone packet 15 ms late every 3 s is no peak, and too rare for
        // the percentile.
        TargetCase{"LonePackets", {.maxMs = 50.0, .extra = lonePackets}, {{60.0, floorTarget}}},
        // A phone 300 ppm slow: against the nominal timeline it is 0.3 ms
        // later every second, of which the floor's creep (1 us a packet)
        // follows 0.2: the target climbs a bin every 5 s. On the timeline
        // at the rate the reader estimates, it is a clean stream.
        TargetCase{"SlowPhoneNominalTimeline",
                   {.phoneRatio = 1.0 - 300e-6},
                   {{5.0, floorTarget}, {5.04, binTarget(1)}, {60.0, binTarget(12)}}},
        TargetCase{"SlowPhoneCorrectedTimeline",
                   {.clockRatio = 1.0 - 300e-6, .phoneRatio = 1.0 - 300e-6},
                   {{60.0, floorTarget}}}),
    caseName);

// ---------------------------------------------------------------------------

// After stalls that hold the target (the last at 30 s), the link turns
// clean at 39 s. The same phone starting a new stream keeps its peaks: held
// until twice their period after the last (50.1 s), then falling. Another
// phone's stream starts without them, and its first estimate applies at
// once rather than falling at the fall rate.
struct PhoneCase {
    bool anotherPhone;
    std::int64_t at40; // the target at 40, 50 and 55 s
    std::int64_t at50;
    std::int64_t at55;
};

void PrintTo(const PhoneCase& c, std::ostream* os) {
    *os << (c.anotherPhone ? "another phone" : "the same phone");
}

class JitterTargetNewStream : public ::testing::TestWithParam<PhoneCase> {};

TEST_P(JitterTargetNewStream, AnotherPhoneForgetsThePeaks) {
    const PhoneCase c = GetParam();
    JitterTarget target(48000.0, 0.0, 150.0, ringHalf);
    replay(target, {.maxMs = 150.0, .seconds = 39.0, .extra = stalls<100, 10>});
    ASSERT_EQ(target.target(), stallHeld);
    if (c.anotherPhone) {
        target.forgetPhone();
    }
    target.startStream();
    const auto track = replay(target, {.maxMs = 150.0, .seconds = 60.0}, 39.0);
    EXPECT_EQ(targetAt(track, 40.0), c.at40);
    EXPECT_EQ(targetAt(track, 50.0), c.at50);
    EXPECT_EQ(targetAt(track, 55.0), c.at55);
}

INSTANTIATE_TEST_SUITE_P(Cases, JitterTargetNewStream,
                         ::testing::Values( // From 50.16 s on, 61 steps down by 55 s.
                             PhoneCase{false, stallHeld, stallHeld, stallHeld - 61 * fallStep},
                             PhoneCase{true, floorTarget, floorTarget, floorTarget}));

} // namespace
