#include "net/JitterBuffer.h"
#include "net/StreamDatagram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr double rate48k = 48000.0;
constexpr std::int64_t block = 64;

// The test stream: stream position k carries the value k + 1, so every
// delivered sample tells where it came from.
float valueAt(std::int64_t k) {
    return static_cast<float>(k + 1);
}

// Factor of the n-th sample after a start or a jump (0-based).
float fadeInFactor(std::int64_t n) {
    return n >= 96 ? 1.0f : static_cast<float>(n) / 96.0f;
}

// Drives one buffer from the test thread: writes packets of the test stream
// with chosen positions and arrival times, and reads blocks.
class Driver {
  public:
    explicit Driver(double jitterMs = 0.0, double maxMs = 25.0, double rate = rate48k,
                    std::uint32_t base = 1000)
        : jb(rate, jitterMs, maxMs), base_(base), rate_(rate) {}

    // A packet of `count` samples from stream position `first`. It arrives
    // `extraSeconds` later than on a perfectly steady network.
    void send(std::int64_t first, std::int64_t count, double extraSeconds = 0.0) {
        std::vector<float> values(static_cast<std::size_t>(count));
        for (std::int64_t i = 0; i < count; ++i) {
            values[static_cast<std::size_t>(i)] = valueAt(first + i);
        }
        sendValues(first, values, extraSeconds);
    }

    void sendValues(std::int64_t first, const std::vector<float>& values,
                    double extraSeconds = 0.0) {
        const auto count = static_cast<std::int64_t>(values.size());
        const double arrival = static_cast<double>(first + count) / rate_ + 0.020 + extraSeconds;
        jb.write(static_cast<std::uint32_t>(base_ + static_cast<std::uint64_t>(first)),
                 values.data(), count, arrival);
    }

    std::vector<float> read(std::int64_t count = block) {
        std::vector<float> out(static_cast<std::size_t>(count), -12345.0f);
        jb.read(out.data(), count, 1.0f);
        return out;
    }

    // Sends in-order packets of `packet` samples until writeHead is `end`.
    void fillTo(std::int64_t end, std::int64_t packet = 240) {
        for (std::int64_t w = jb.writePosition(); w < end; w += packet) {
            send(w, std::min(packet, end - w));
        }
    }

    std::int64_t written() const { return jb.writePosition(); }
    std::int64_t consumed() const { return jb.readPosition(); }

    JitterBuffer jb;

  private:
    std::uint64_t base_;
    double rate_;
};

bool allZero(const std::vector<float>& v) {
    for (float x : v) {
        if (x != 0.0f) {
            return false;
        }
    }
    return true;
}

// Starts playback with `target` + one block queued, then plays steadily
// until the fade-in is over; afterwards exactly target + one block is queued.
void startSteady(Driver& d) {
    const std::int64_t need = d.jb.targetSamples() + block;
    d.fillTo(need, need);
    d.read();
    for (int i = 0; i < 2; ++i) {
        d.send(d.written(), block);
        d.read();
    }
    d.send(d.written(), block);
    ASSERT_EQ(d.written() - d.consumed(), need);
}

// ---------------------------------------------------------------------------

TEST(JitterBufferCreation, DefaultsAndConversions) {
    JitterBuffer adaptive(rate48k, 0.0, 25.0);
    EXPECT_EQ(adaptive.fixedTarget(), 0);
    EXPECT_EQ(adaptive.maxTarget(), 1200);
    EXPECT_EQ(adaptive.targetSamples(), 240);
    EXPECT_DOUBLE_EQ(adaptive.targetMs(), 5.0);
    EXPECT_DOUBLE_EQ(adaptive.queuedMs(), 0.0);

    JitterBuffer fixed(rate48k, 10.0, 25.0);
    EXPECT_EQ(fixed.targetSamples(), 480);
    JitterBuffer negative(rate48k, -3.0, 25.0);
    EXPECT_EQ(negative.fixedTarget(), -144);
    EXPECT_EQ(negative.targetSamples(), 240);
    // The initial target is not limited by the ceiling.
    JitterBuffer lowCeiling(rate48k, 0.0, 2.0);
    EXPECT_EQ(lowCeiling.maxTarget(), 96);
    EXPECT_EQ(lowCeiling.targetSamples(), 240);
    // Truncation toward zero: 0.99 ms at 48 kHz is 47.52 samples.
    JitterBuffer fraction(rate48k, 0.99, 0.99);
    EXPECT_EQ(fraction.fixedTarget(), 47);
    EXPECT_EQ(fraction.maxTarget(), 47);
}

// ---------------------------------------------------------------------------

struct StartCase {
    double jitterMs;
    std::int64_t count;  // block length
    std::int64_t packet; // packet length
    std::int64_t need;   // target + count
};

class JitterBufferStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(JitterBufferStart, BuffersUntilTargetPlusOneBlock) {
    const StartCase c = GetParam();
    Driver d(c.jitterMs);
    while (d.written() + c.packet < c.need) {
        d.send(d.written(), c.packet);
        const auto out = d.read(c.count);
        ASSERT_TRUE(allZero(out)) << "written " << d.written();
        ASSERT_EQ(d.consumed(), 0);
    }
    d.send(d.written(), c.packet);
    ASSERT_EQ(d.written(), c.need);
    EXPECT_DOUBLE_EQ(d.jb.queuedMs(), static_cast<double>(c.need) * 1000.0 / rate48k);

    const auto out = d.read(c.count);
    EXPECT_EQ(d.consumed(), c.count);
    for (std::int64_t i = 0; i < c.count; ++i) {
        EXPECT_FLOAT_EQ(out[i], fadeInFactor(i) * valueAt(i)) << i;
    }
    EXPECT_EQ(d.jb.underruns.load(), 0);
    EXPECT_EQ(d.jb.packetFrames.load(), c.packet);
}

INSTANTIATE_TEST_SUITE_P(Cases, JitterBufferStart,
                         ::testing::Values(StartCase{0.0, 64, 76, 304},   // adaptive, 5 ms
                                           StartCase{0.0, 128, 92, 368},  // larger block
                                           StartCase{10.0, 64, 8, 544},   // fixed 480
                                           StartCase{-3.0, 64, 8, 304})); // negative: 240

TEST(JitterBufferFade, RampsInOver96SamplesAfterStart) {
    Driver d(5.0);
    d.fillTo(304, 304);
    std::vector<float> played;
    for (int b = 0; b < 3; ++b) {
        const auto out = d.read();
        played.insert(played.end(), out.begin(), out.end());
        d.send(d.written(), block);
    }
    EXPECT_EQ(played[0], 0.0f);
    EXPECT_FLOAT_EQ(played[1], valueAt(1) / 96.0f);
    EXPECT_FLOAT_EQ(played[95], valueAt(95) * 95.0f / 96.0f);
    for (std::size_t i = 96; i < played.size(); ++i) {
        EXPECT_EQ(played[i], valueAt(static_cast<std::int64_t>(i))) << i;
    }
}

// ---------------------------------------------------------------------------

class JitterBufferGap : public ::testing::TestWithParam<bool> {};

// A 2000-sample hole is zero-filled and counted once; the missing packet,
// arriving before the reader gets there, is played in its place.
TEST_P(JitterBufferGap, ZeroFillsAndCountsOnce) {
    const bool refill = GetParam();
    Driver d(50.0); // fixed target 2400: the reader starts without a jump
    d.send(0, 240);
    d.send(2240, 240);
    EXPECT_EQ(d.jb.lostSamples.load(), 2000);
    EXPECT_EQ(d.written(), 2480);
    if (refill) {
        d.send(240, 2000);
        EXPECT_EQ(d.jb.lostSamples.load(), 2000);
        EXPECT_EQ(d.written(), 2480);
    }

    std::vector<float> played;
    while (played.size() < 2600) {
        const auto out = d.read();
        played.insert(played.end(), out.begin(), out.end());
        d.send(d.written(), block);
    }
    EXPECT_EQ(d.jb.underruns.load(), 0);
    EXPECT_EQ(d.jb.lostSamples.load(), 2000);
    for (std::int64_t k = 96; k < 2600; ++k) {
        const bool inGap = k >= 240 && k < 2240;
        const float expected = inGap && !refill ? 0.0f : valueAt(k);
        ASSERT_EQ(played[k], expected) << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Refill, JitterBufferGap, ::testing::Bool());

TEST(JitterBufferWrite, DuplicateOverwritesAndKeepsWriteHead) {
    Driver d(5.0);
    d.send(0, 240);
    std::vector<float> negated(240);
    for (std::int64_t i = 0; i < 240; ++i) {
        negated[i] = -valueAt(i);
    }
    d.sendValues(0, negated);
    EXPECT_EQ(d.written(), 240);
    EXPECT_EQ(d.jb.packets.load(), 2);
    EXPECT_EQ(d.jb.lostSamples.load(), 0);
    EXPECT_EQ(d.jb.generation(), 1);

    d.send(240, 64);
    const auto out = d.read();
    for (std::int64_t i = 1; i < block; ++i) {
        EXPECT_FLOAT_EQ(out[i], -fadeInFactor(i) * valueAt(i)) << i;
    }
}

TEST(JitterBufferWrite, NonFiniteSamplesAreStoredAsZero) {
    Driver d(5.0);
    std::vector<float> values(304);
    for (std::int64_t i = 0; i < 304; ++i) {
        values[i] = valueAt(i);
    }
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> incoming = {std::numeric_limits<float>::quiet_NaN(),
                                         std::numeric_limits<float>::signaling_NaN(),
                                         inf,
                                         -inf,
                                         -std::numeric_limits<float>::quiet_NaN(),
                                         0.5f,
                                         -0.25f,
                                         std::numeric_limits<float>::denorm_min(),
                                         std::numeric_limits<float>::max(),
                                         -0.0f};
    const std::vector<float> stored = {0.0f,
                                       0.0f,
                                       0.0f,
                                       0.0f,
                                       0.0f,
                                       0.5f,
                                       -0.25f,
                                       std::numeric_limits<float>::denorm_min(),
                                       std::numeric_limits<float>::max(),
                                       -0.0f};
    for (std::size_t i = 0; i < incoming.size(); ++i) {
        values[100 + i] = incoming[i];
    }
    d.sendValues(0, values);

    std::vector<float> played = d.read();
    const auto second = d.read();
    played.insert(played.end(), second.begin(), second.end());
    for (std::size_t i = 0; i < incoming.size(); ++i) {
        EXPECT_EQ(std::bit_cast<std::uint32_t>(played[100 + i]),
                  std::bit_cast<std::uint32_t>(stored[i]))
            << i;
    }
    for (float x : played) {
        EXPECT_TRUE(std::isfinite(x));
    }
}

// ---------------------------------------------------------------------------

struct LateCase {
    std::int64_t first;
    std::int64_t count;
    bool late;
};

class JitterBufferLate : public ::testing::TestWithParam<LateCase> {};

// The reader has consumed up to 64. A packet ending at or before that is
// counted and dropped, and leaves the delay estimate alone.
TEST_P(JitterBufferLate, DropsPacketsEndingAtOrBeforeReadPos) {
    const LateCase c = GetParam();
    Driver d; // adaptive
    d.send(0, 240);
    d.send(240, 64);
    d.read();
    ASSERT_EQ(d.consumed(), 64);

    d.send(c.first, c.count, 0.050); // 50 ms behind the others
    EXPECT_EQ(d.jb.packets.load(), 3);
    EXPECT_EQ(d.jb.late.load(), c.late ? 1 : 0);
    EXPECT_EQ(d.written(), 304);
    EXPECT_EQ(d.jb.lostSamples.load(), 0);
    EXPECT_EQ(d.jb.packetFrames.load(), c.count);

    // A kept delayed packet is the 3rd of 16 histogram entries (6 % at
    // 50 ms) and the 13th steady packet sets the target from it; a dropped
    // one is no entry, and the 14th sets it from a delay-free histogram.
    for (int i = 0; i < 14; ++i) {
        d.send(d.written(), 240);
        if (i == 12) {
            EXPECT_EQ(d.jb.targetSamples(), c.late ? 240 : 1200);
        }
    }
    EXPECT_EQ(d.jb.targetSamples(), c.late ? 48 + 24 + 240 : 1200);
}

INSTANTIATE_TEST_SUITE_P(Cases, JitterBufferLate,
                         ::testing::Values(LateCase{0, 64, true},     // ends at readPos
                                           LateCase{10, 20, true},    // ends before it
                                           LateCase{0, 65, false},    // one sample ahead
                                           LateCase{60, 10, false})); // ahead, inside data

// ---------------------------------------------------------------------------

struct StreamCase {
    std::int64_t offset; // packet start relative to lastEnd
    bool newStream;
};

class JitterBufferStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(JitterBufferStream, MoreThanOneSecondFromNewestDataStartsNewStream) {
    const StreamCase c = GetParam();
    Driver d(5.0, 25.0, rate48k, 5000000);
    for (int i = 0; i < 8; ++i) {
        d.send(i * 15000, 15000);
    }
    ASSERT_EQ(d.written(), 120000);
    d.read(); // starts and jumps: readPos is far from 0
    ASSERT_GT(d.consumed(), 0);
    const std::int64_t lost = d.jb.lostSamples.load();

    d.send(120000 + c.offset, 240);
    EXPECT_EQ(d.jb.packets.load(), 9);
    if (c.newStream) {
        EXPECT_EQ(d.jb.generation(), 2);
        EXPECT_EQ(d.written(), 240);
        EXPECT_EQ(d.consumed(), 0);
        EXPECT_EQ(d.jb.lostSamples.load(), lost);
        // The new stream continues from its own first packet.
        d.send(120000 + c.offset + 240, 240);
        EXPECT_EQ(d.written(), 480);
        EXPECT_EQ(d.jb.generation(), 2);
    } else {
        EXPECT_EQ(d.jb.generation(), 1);
        EXPECT_EQ(d.written(), std::max<std::int64_t>(120000, 120000 + c.offset + 240));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, JitterBufferStream,
                         ::testing::Values(StreamCase{48000, false}, StreamCase{48001, true},
                                           StreamCase{-48000, false}, StreamCase{-48001, true}));

TEST(JitterBufferStream, ResetRestartsTheReaderFromZero) {
    Driver d(5.0);
    startSteady(d);
    const std::int64_t next = d.written();
    d.jb.reset();
    d.send(next, 240); // contiguous, but the first packet after reset
    EXPECT_EQ(d.jb.generation(), 2);
    EXPECT_EQ(d.written(), 240);
    EXPECT_EQ(d.consumed(), 0);

    EXPECT_TRUE(allZero(d.read()));
    EXPECT_EQ(d.consumed(), 0);
    d.send(next + 240, 64);
    const auto out = d.read();
    EXPECT_EQ(d.consumed(), 64);
    for (std::int64_t i = 0; i < block; ++i) {
        EXPECT_FLOAT_EQ(out[i], fadeInFactor(i) * valueAt(next + i)) << i;
    }
    EXPECT_EQ(d.jb.underruns.load(), 0);
}

TEST(JitterBufferStream, PositionWrapPast32BitsContinuesTheStream) {
    Driver d(5.0, 25.0, rate48k, 0xFFFFFFFFu - 1000);
    for (int i = 0; i < 10; ++i) {
        d.send(i * 240, 240);
    }
    EXPECT_EQ(d.jb.generation(), 1);
    EXPECT_EQ(d.written(), 2400);
    EXPECT_EQ(d.jb.lostSamples.load(), 0);
    EXPECT_EQ(d.jb.late.load(), 0);
}

// Positions unwrap against the newest data, so a stream keeps going however
// often its 32-bit position wraps. A huge rate lets few packets cover 2^34
// samples.
TEST(JitterBufferStream, PositionsKeepUnwrappingPastEveryWrap) {
    const double rate = 1073741824.0; // 2^30: one second is 2^30 samples
    JitterBuffer jb(rate, 5.0, 25.0);
    const float sample = 0.5f;
    std::uint32_t position = 1000;
    for (int k = 0; k <= 16; ++k) { // four wraps
        jb.write(position, &sample, 1, static_cast<double>(k));
        position += 0x40000000u;
    }
    EXPECT_EQ(jb.generation(), 1);
    EXPECT_EQ(jb.writePosition(), (std::int64_t{16} << 30) + 1);
}

// A packet older than the stream's first one belongs to the stream: it is
// late for the reader (which starts at the first packet) but does not
// restart the stream or drop what is queued.
TEST(JitterBufferStream, ReorderedPacketBeforeTheFirstKeepsTheStream) {
    for (std::uint32_t base : {1000u, 100u}) { // 100: the older packet wraps below 0
        SCOPED_TRACE(base);
        Driver d(5.0, 25.0, rate48k, base);
        d.send(240, 240);
        d.send(0, 240); // sent before the first one, arrives after it
        EXPECT_EQ(d.jb.generation(), 1);
        EXPECT_EQ(d.jb.late.load(), 1);
        EXPECT_EQ(d.written(), 240);
        d.send(480, 240);
        EXPECT_EQ(d.written(), 480);
        EXPECT_EQ(d.jb.lostSamples.load(), 0);
    }
}

// No sample of an older stream is ever played once the reader has seen a new
// one. Stream s carries the value 2^(8 s): with fade factors between 1/96
// and 1, its delivered samples can never be mistaken for an older stream's.
// Each stream gets gaps, reordered and duplicate packets, jumps further
// than the ring, pile-ups and starvation; streams start by reset and by
// jumps in both directions.
TEST(JitterBufferStream, NewStreamNeverPlaysAnOlderOne) {
    JitterBuffer jb(rate48k, 0.0, 25.0);
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> pick(0, 9);
    std::uint32_t position = 123456;
    double arrival = 0.0;
    std::int64_t gen = 0;
    for (int s = 0; s < 14; ++s) {
        const float value = std::ldexp(1.0f, 8 * s - 56);
        std::vector<float> packet(240, value);
        auto send = [&](std::uint32_t at) {
            arrival += 0.005;
            jb.write(at, packet.data(), 240, arrival);
        };
        // A new stream: by reset, or a jump of more than a second either way.
        if (s % 3 == 0) {
            jb.reset();
        } else {
            position += s % 3 == 1 ? 200000u : static_cast<std::uint32_t>(-200000);
        }
        send(position);
        ASSERT_EQ(jb.generation(), ++gen);
        bool seen = false; // the reader has had a call since the stream began
        for (int step = 0; step < 300; ++step) {
            switch (pick(rng)) {
            case 0: // a gap
                position += 240 + 500;
                send(position);
                break;
            case 1: // reordered pair
                send(position + 480);
                send(position + 240);
                position += 480;
                break;
            case 2: // duplicate
                send(position);
                break;
            case 3: // a jump further than the ring, inside one second
                position += 40000;
                send(position);
                break;
            case 4: // starvation: no packet this step
                break;
            case 5: // pile-up
                for (int k = 0; k < 10; ++k) {
                    position += 240;
                    send(position);
                }
                break;
            default:
                position += 240;
                send(position);
                break;
            }
            ASSERT_EQ(jb.generation(), gen);
            for (int r = 0; r < 4; ++r) {
                std::vector<float> out(block);
                jb.read(out.data(), block, 1.0f);
                if (seen) {
                    for (float x : out) {
                        ASSERT_TRUE(x == 0.0f || (x >= value / 96.0f && x <= value))
                            << "stream " << s << " got " << x;
                    }
                }
                seen = true;
            }
        }
    }
}

// Negative limits given to the buffer itself (the command line refuses them)
// keep the target at zero or above and every block inside its bounds.
TEST(JitterBufferLimit, NegativeCeilingKeepsBlocksInBounds) {
    Driver d(0.0, -10.0);
    EXPECT_EQ(d.jb.maxTarget(), 0);
    constexpr std::int64_t guard = 1024;
    for (int round = 0; round < 64; ++round) {
        d.fillTo(d.written() + (round % 8 == 0 ? 4800 : 240));
        std::vector<float> out(guard + block + guard, -12345.0f);
        d.jb.read(out.data() + guard, block, 1.0f);
        EXPECT_GE(d.jb.targetSamples(), 0);
        for (std::int64_t i = 0; i < guard; ++i) {
            ASSERT_EQ(out[static_cast<std::size_t>(i)], -12345.0f);
            ASSERT_EQ(out[static_cast<std::size_t>(guard + block + i)], -12345.0f);
        }
    }
}

// ---------------------------------------------------------------------------

struct TargetCase {
    double jitterMs;
    double maxMs;
    std::int64_t before16; // target after 15 packets
    std::int64_t after16;  // target after the 16th
    std::int64_t after64;
};

class JitterBufferTarget : public ::testing::TestWithParam<TargetCase> {};

TEST_P(JitterBufferTarget, FollowsModeAndCeiling) {
    const TargetCase c = GetParam();
    Driver d(c.jitterMs, c.maxMs);
    const double spikes[] = {0.0, 0.004, 0.0, 0.0, 0.012, 0.0, 0.0, 0.0};
    for (int i = 0; i < 64; ++i) {
        // Jittery arrivals for the fixed modes, steady ones for adaptive.
        const double extra = c.jitterMs != 0.0 ? spikes[i % 8] : 0.0;
        d.send(i * 240, 240, extra);
        if (i == 14) {
            EXPECT_EQ(d.jb.targetSamples(), c.before16);
        } else if (i == 15) {
            EXPECT_EQ(d.jb.targetSamples(), c.after16);
        }
    }
    EXPECT_EQ(d.jb.targetSamples(), c.after64);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JitterBufferTarget,
    ::testing::Values(TargetCase{10.0, 25.0, 480, 480, 480}, // fixed
                      TargetCase{-3.0, 25.0, 240, 240, 240}, // negative: no adaptation
                      TargetCase{0.0, 25.0, 240, 312, 312},  // steady: 1 ms + 0.5 ms + packet
                      TargetCase{0.0, 2.0, 240, 96, 96},     // ceiling below 5 ms
                      TargetCase{0.0, 1.0, 240, 48, 48}));   // ceiling below the 64 floor

struct PercentileCase {
    double rate;
    int period;     // every period-th packet is delayed
    double extraMs; // by this much
    double maxMs;
    std::int64_t expected;
};

class JitterBufferPercentile : public ::testing::TestWithParam<PercentileCase> {};

TEST_P(JitterBufferPercentile, TargetCoversThe98thPercentile) {
    const PercentileCase c = GetParam();
    Driver d(0.0, c.maxMs, c.rate);
    for (int i = 0; i < 1600; ++i) {
        const bool delayed = i % c.period == c.period - 1;
        d.send(i * 240, 240, delayed ? c.extraMs / 1000.0 : 0.0);
    }
    EXPECT_EQ(d.jb.targetSamples(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, JitterBufferPercentile,
                         ::testing::Values(
                             // 0.5 % delayed: the percentile stays in bin 0.
                             PercentileCase{rate48k, 200, 5.25, 25.0, 48 + 24 + 240},
                             // 3 % at 5.25 ms (bin 10): upper edge 5.5 ms.
                             PercentileCase{rate48k, 33, 5.25, 25.0, 48 + 11 * 24 + 240},
                             // Half at 2.25 ms (bin 4).
                             PercentileCase{rate48k, 2, 2.25, 25.0, 48 + 5 * 24 + 240},
                             // 10 % at 30 ms: 1752 samples, held at the 25 ms ceiling.
                             PercentileCase{rate48k, 10, 30.0, 25.0, 1200},
                             // 10 % beyond 79.5 ms: the last bin, 80 ms.
                             PercentileCase{rate48k, 10, 100.0, 100.0, 48 + 160 * 24 + 240},
                             // 44.1 kHz, bin 18: 44.1 + 418.95 + 240 = 703.05 is truncated once,
                             // not term by term (which would give 702).
                             PercentileCase{44100.0, 33, 9.25, 25.0, 703}));

// ---------------------------------------------------------------------------

struct CatchUpCase {
    double jitterMs;
    std::int64_t extra;   // samples queued beyond target + block
    std::int64_t advance; // expected samples passed over: 0, 1 or all
};

class JitterBufferCatchUp : public ::testing::TestWithParam<CatchUpCase> {};

TEST_P(JitterBufferCatchUp, JumpsSkipsOrPlaysOn) {
    const CatchUpCase c = GetParam();
    Driver d(c.jitterMs);
    startSteady(d);
    d.send(d.written(), c.extra);
    const std::int64_t from = d.consumed();
    const std::int64_t skipped = d.jb.skipped.load(), jumps = d.jb.jumps.load();

    const auto out = d.read();
    EXPECT_EQ(d.consumed(), from + c.advance + block);
    EXPECT_EQ(d.jb.skipped.load() - skipped, c.advance);
    const std::int64_t first = from + c.advance;
    const bool jump = c.advance == c.extra && c.extra > 1;
    for (std::int64_t i = 0; i < block; ++i) {
        const float factor = jump ? fadeInFactor(i) : 1.0f;
        EXPECT_FLOAT_EQ(out[i], factor * valueAt(first + i)) << i;
    }
    EXPECT_EQ(d.jb.jumps.load() - jumps, jump ? 1 : 0);
    if (jump) {
        EXPECT_EQ(d.written() - d.consumed(), d.jb.targetSamples());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, JitterBufferCatchUp,
                         ::testing::Values(CatchUpCase{5.0, 100, 0}, // target 240: skip above 120
                                           CatchUpCase{5.0, 120, 0}, //
                                           CatchUpCase{5.0, 121, 1}, //
                                           CatchUpCase{5.0, 130, 1}, //
                                           CatchUpCase{5.0, 384,
                                                       1}, // at the 8 ms limit: still a skip
                                           CatchUpCase{5.0, 385, 385}, // beyond it: jump
                                           CatchUpCase{5.0, 400, 400}, //
                                           CatchUpCase{2.0, 64, 0},    // target 96: skip above 64
                                           CatchUpCase{2.0, 65, 1},    //
                                           CatchUpCase{10.0, 240, 0},  // target 480: skip above 240
                                           CatchUpCase{10.0, 241, 1},  //
                                           CatchUpCase{20.0, 384, 0},  // target 960: threshold 480
                                           CatchUpCase{20.0, 385, 385}));

// The queued figure counts what the ring still holds of the unplayed
// stream: a flood of the largest datagrams (several between two audio
// cycles) or a packet that leaps almost a second ahead takes the write head
// further past the reader than the ring is long, and the positions that far
// behind it have been overwritten by newer samples. The reader jumps over
// them to the newest audio, which the ring does hold.
TEST(JitterBufferQueued, NeverMoreThanTheRingHolds) {
    constexpr std::int64_t largest =
        (StreamDatagram::maxSize - StreamDatagram::headerSize) / sizeof(float);
    const double ringMs = static_cast<double>(JitterBuffer::size) * 1000.0 / rate48k;
    struct Burst {
        std::int64_t packets; // of `largest` samples, in order
        std::int64_t leap;    // samples left out before them
    };
    for (const Burst b : {Burst{4, 0}, Burst{1, 47000}, Burst{3, 20000}}) {
        SCOPED_TRACE(std::to_string(b.packets) + " packets after a gap of " +
                     std::to_string(b.leap));
        Driver d;
        startSteady(d);
        for (std::int64_t p = 0; p < b.packets; ++p) {
            d.send(d.written() + (p == 0 ? b.leap : 0), largest);
        }
        ASSERT_GT(d.written() - d.consumed(), JitterBuffer::size);
        EXPECT_DOUBLE_EQ(d.jb.queuedMs(), ringMs);
        const std::int64_t need = d.jb.targetSamples() + block;
        const std::int64_t first = d.written() - need;
        const auto out = d.read();
        for (std::int64_t i = 0; i < block; ++i) {
            ASSERT_FLOAT_EQ(out[i], fadeInFactor(i) * valueAt(first + i)) << i;
        }
        EXPECT_DOUBLE_EQ(d.jb.queuedMs(), static_cast<double>(need - block) * 1000.0 / rate48k);
    }

    // Any mix of sizes, overlaps, leaps and new streams between the reads.
    Driver d;
    std::mt19937 random(18);
    double most = 0.0;
    for (int cycle = 0; cycle < 3000; ++cycle) {
        for (auto p = static_cast<int>(random() % 6); p > 0; --p) {
            const auto count = static_cast<std::int64_t>(1 + random() % largest);
            std::int64_t first = d.written();
            switch (random() % 4) {
            case 0: // up to a second ahead: the same stream
                first += static_cast<std::int64_t>(random() % 48000);
                break;
            case 1: // overlapping what came before
                first -= static_cast<std::int64_t>(random() % 2000);
                break;
            case 2: // often more than a second ahead: a new stream
                first += static_cast<std::int64_t>(random() % 200000);
                break;
            default:
                break;
            }
            d.send(std::max<std::int64_t>(0, first), count);
            const double queued = d.jb.queuedMs();
            ASSERT_GE(queued, 0.0);
            ASSERT_LE(queued, ringMs);
            most = std::max(most, queued);
        }
        d.read();
        ASSERT_GE(d.jb.queuedMs(), 0.0);
    }
    EXPECT_DOUBLE_EQ(most, ringMs);
}

TEST(JitterBufferFade, JumpRestartsTheFadeIn) {
    Driver d(5.0);
    startSteady(d);
    d.send(d.written(), 400);
    std::vector<float> played = d.read();
    const std::int64_t first = d.consumed() - block;
    d.send(d.written(), block);
    const auto second = d.read();
    played.insert(played.end(), second.begin(), second.end());
    for (std::int64_t i = 0; i < 2 * block; ++i) {
        EXPECT_FLOAT_EQ(played[i], fadeInFactor(i) * valueAt(first + i)) << i;
    }
}

// ---------------------------------------------------------------------------

struct UnderrunCase {
    std::int64_t count;
    std::int64_t avail; // samples left for the starved block
};

class JitterBufferUnderrun : public ::testing::TestWithParam<UnderrunCase> {};

TEST_P(JitterBufferUnderrun, FadesOutWhatIsLeftAndBuffersAgain) {
    const UnderrunCase c = GetParam();
    Driver d(5.0);
    const std::int64_t need = 240 + c.count;
    std::int64_t first = c.avail;
    while (first < need) {
        first += c.count;
    }
    ASSERT_LE(first - need, 120); // no skip at the start
    d.send(0, first);
    while (d.written() - d.consumed() >= c.count) {
        d.read(c.count);
        ASSERT_EQ(d.jb.underruns.load(), 0);
    }
    ASSERT_EQ(d.written() - d.consumed(), c.avail);
    const std::int64_t from = d.consumed();

    const auto out = d.read(c.count);
    EXPECT_EQ(d.jb.underruns.load(), 1);
    EXPECT_EQ(d.consumed(), from + c.avail);
    const std::int64_t m = std::min<std::int64_t>(c.avail, 96);
    for (std::int64_t i = 0; i < c.count; ++i) {
        float expected = 0.0f;
        if (i < c.avail) {
            expected = valueAt(from + i);
            const std::int64_t k = i - (c.avail - m); // index within the fade-out
            if (k >= 0) {
                expected *= static_cast<float>(m - k) / static_cast<float>(m);
            }
        }
        EXPECT_FLOAT_EQ(out[i], expected) << i;
    }

    // Buffering again until target + one block is queued, then a fresh fade-in.
    d.send(d.written(), 240 + c.count - 1);
    EXPECT_TRUE(allZero(d.read(c.count)));
    EXPECT_EQ(d.consumed(), from + c.avail);
    d.send(d.written(), 1);
    const auto again = d.read(c.count);
    EXPECT_EQ(again[0], 0.0f);
    EXPECT_FLOAT_EQ(again[1], valueAt(from + c.avail + 1) / 96.0f);
    EXPECT_EQ(d.jb.underruns.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, JitterBufferUnderrun,
                         ::testing::Values(UnderrunCase{64, 40},     // 40/40 ... 1/40
                                           UnderrunCase{64, 1},      // the last sample: 1/1
                                           UnderrunCase{64, 0},      // nothing left: silence
                                           UnderrunCase{128, 100})); // only the last 96 fade

// ---------------------------------------------------------------------------

// A phone whose clock runs 300 ppm slow sends every 5 ms packet 1.5 us
// later than the last, faster than the delay floor creeps up: measured on
// the nominal timeline its extra delay grows without end and the target
// climbs to the ceiling. On the timeline advanced at the phone's rate, as
// the reader's drift estimate gives it, the target stays where it is
// without drift.
TEST(JitterBufferTarget, DelayIsMeasuredOnTheDriftCorrectedTimeline) {
    const auto targetAfter = [](double ppm, double ratio) {
        JitterBuffer jb(rate48k, 0.0, 25.0);
        jb.clockRatio.store(ratio);
        std::vector<float> packet(240, 0.1f);
        const double period = 240.0 / rate48k / (1.0 + ppm * 1e-6);
        for (std::int64_t p = 0; p < 20000; ++p) { // 100 s
            jb.write(static_cast<std::uint32_t>(p * 240), packet.data(), 240,
                     static_cast<double>(p + 1) * period + 0.003);
        }
        return jb.targetMs();
    };
    const double steady = targetAfter(0.0, 1.0);
    EXPECT_LT(steady, 7.0);
    EXPECT_GT(targetAfter(-300.0, 1.0), 15.0);
    EXPECT_NEAR(targetAfter(-300.0, 1.0 - 300e-6), steady, 0.5);
    EXPECT_NEAR(targetAfter(300.0, 1.0 + 300e-6), steady, 0.5);
}

// The target follows the link both ways. A steady stream of 5 ms packets
// (extra delay `extraAt(seconds)` on top of a steady network) is written for
// `seconds`; the target is sampled once per packet.
std::vector<std::pair<double, double>> targetTrack(double maxMs, double seconds,
                                                   const std::function<double(double)>& extraAt,
                                                   double resetAt = -1.0) {
    JitterBuffer jb(rate48k, 0.0, maxMs);
    std::vector<float> packet(240, 0.1f);
    struct Arrival {
        std::int64_t p;
        double at;
    };
    std::vector<Arrival> arrivals;
    for (std::int64_t p = 0; p < static_cast<std::int64_t>(seconds * 200.0); ++p) {
        const double sent = static_cast<double>(p + 1) * 0.005;
        arrivals.push_back({p, sent + 0.003 + extraAt(sent)});
    }
    std::stable_sort(arrivals.begin(), arrivals.end(),
                     [](const Arrival& a, const Arrival& b) { return a.at < b.at; });
    std::vector<std::pair<double, double>> track;
    for (const Arrival& a : arrivals) {
        if (resetAt >= 0.0 && a.at >= resetAt) {
            jb.reset(); // another phone takes the singer
            resetAt = -1.0;
        }
        jb.write(static_cast<std::uint32_t>(a.p * 240), packet.data(), 240, a.at);
        track.emplace_back(a.at, jb.targetMs());
    }
    return track;
}

// The highest target within [from, to) seconds.
double highest(const std::vector<std::pair<double, double>>& track, double from, double to) {
    double h = 0.0;
    for (const auto& [t, ms] : track) {
        if (t >= from && t < to) {
            h = std::max(h, ms);
        }
    }
    return h;
}

// An isolated burst of jitter raises the target at once; once it has
// passed, the target comes back to the steady 6.5 ms within 10 s, never
// falling faster than 3 ms per second.
TEST(JitterBufferAdaptation, IsolatedBurstRaisesTheTargetAndItComesBack) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const auto track = targetTrack(
        25.0, 60.0, [&](double t) { return t >= 20.0 && t < 22.0 ? unit(rng) * 0.020 : 0.0; });
    EXPECT_NEAR(highest(track, 15.0, 20.0), 6.5, 0.01);
    EXPECT_GT(highest(track, 20.0, 22.5), 20.0);
    EXPECT_LT(highest(track, 32.0, 60.0), 7.5);
    for (std::size_t i = 1; i < track.size(); ++i) {
        const double fell = track[i - 1].second - track[i].second;
        const double seconds = std::max(track[i].first - track[i - 1].first, 0.08);
        ASSERT_LE(fell, JitterTarget::fallMsPerSecond * seconds + 0.03) << track[i].first;
    }
}

struct StallCase {
    double everyS;
    double maxMs;
    bool held; // the target stays up between stalls once they recur
};

class JitterBufferStalls : public ::testing::TestWithParam<StallCase> {};

// Stalls of 100 ms (the packets sent meanwhile arrive together at its end).
// Recurring within the peak period, the peak detector holds the target over
// them from the second stall on; further apart, or beyond what the ceiling
// can cover, each one raises the target only for a while.
TEST_P(JitterBufferStalls, RecurringStallsHoldTheTarget) {
    const StallCase c = GetParam();
    const auto stalled = [&](double t) {
        const double into = std::fmod(t, c.everyS);
        return t > 1.0 && into < 0.1 ? 0.1 - into : 0.0;
    };
    const double seconds = 6.0 * c.everyS;
    const auto track = targetTrack(c.maxMs, seconds, stalled);
    // Just before the fourth and the fifth stall.
    for (double at : {4.0 * c.everyS, 5.0 * c.everyS}) {
        const double before = highest(track, at - 0.5, at);
        if (c.held) {
            EXPECT_GT(before, 100.0) << at;
        } else {
            EXPECT_LT(before, 7.5) << at;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, JitterBufferStalls,
                         ::testing::Values(StallCase{10.0, 150.0, true},
                                           StallCase{60.0, 150.0, false},  // too far apart
                                           StallCase{10.0, 25.0, false})); // beyond the ceiling

// A phone whose link stalls every 10 s leaves the singer; the next phone's
// clean link is not held at the last one's peaks, nor does its target fall
// slowly from there.
TEST(JitterBufferAdaptation, AnotherPhoneStartsWithoutTheLastOnesPeaks) {
    const auto stalled = [](double t) {
        const double into = std::fmod(t, 10.0);
        return t > 1.0 && t < 40.0 && into < 0.1 ? 0.1 - into : 0.0;
    };
    const auto track = targetTrack(150.0, 45.0, stalled, 40.5);
    EXPECT_GT(highest(track, 39.0, 40.5), 100.0); // held for the first phone
    EXPECT_LT(highest(track, 40.6, 45.0), 7.5);
}

struct PeakCase {
    double everyS;
    bool stall; // a short stall; else one packet 15 ms late
    bool held;
};

class JitterBufferPeaks : public ::testing::TestWithParam<PeakCase> {};

// A lone late packet (reordered: it arrives after the packets that follow
// it) every 3 s is no peak: the percentile weighs it and the target stays
// at the steady 6.5 ms. A 25 ms stall as often, whose packets arrive in
// a row some 25, 20, 15, 10 and 5 ms late, is one, and is held.
TEST_P(JitterBufferPeaks, OnlyRunsOfLatePacketsAreHeld) {
    const PeakCase c = GetParam();
    const auto extraAt = [&](double t) {
        const double into = std::fmod(t, c.everyS);
        if (t < 1.0) {
            return 0.0;
        }
        if (c.stall) {
            return into < 0.025 ? 0.025 - into : 0.0;
        }
        return into < 0.005 ? 0.015 : 0.0;
    };
    const auto track = targetTrack(50.0, 60.0, extraAt);
    if (c.held) {
        EXPECT_GT(highest(track, 44.4, 45.0), 25.0);
    } else {
        EXPECT_LT(highest(track, 5.0, 60.0), 7.5);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, JitterBufferPeaks,
                         ::testing::Values(PeakCase{3.0, false, false}, // lone late packets
                                           PeakCase{3.0, true, true})); // short stalls

// A fixed target longer than the ring could hold would let the writer
// overwrite audio before it is played; it is held at half the ring.
TEST(JitterBufferLimit, HugeFixedTargetStillPlaysTheRightSamples) {
    Driver d(1000.0);
    EXPECT_EQ(d.jb.fixedTarget(), JitterBuffer::size / 2);
    EXPECT_EQ(d.jb.targetSamples(), JitterBuffer::size / 2);
    JitterBuffer ceiling(rate48k, 0.0, 1000.0);
    EXPECT_EQ(ceiling.maxTarget(), JitterBuffer::size / 2);

    std::int64_t delivered = 0;
    int reads = 0;
    while (reads < 1200) {
        d.send(d.written(), block);
        const auto out = d.read();
        ++reads;
        if (d.consumed() == 0) {
            continue;
        }
        const std::int64_t first = d.consumed() - block;
        ASSERT_EQ(first, delivered);
        for (std::int64_t i = 0; i < block; ++i) {
            ASSERT_FLOAT_EQ(out[i], fadeInFactor(first + i) * valueAt(first + i)) << first + i;
        }
        delivered += block;
    }
    EXPECT_GT(delivered, JitterBuffer::size);
    EXPECT_EQ(d.jb.underruns.load(), 0);
}

} // namespace

// ---------------------------------------------------------------------------

// What the reader is told is missing: nothing before the stream first plays
// or after a jump; exactly the gap's samples; and after an underrun the
// faded-away share of the fade-out, all of the silence and buffering, and
// the faded-away share of the fade-in that ends it.
TEST(JitterBufferMissing, MarksGapsAndUnderrunsButNotStartsOrJumps) {
    Driver d(5.0);
    std::vector<float> out(block), missing(block);
    auto readBlock = [&](std::int64_t count = block) {
        out.assign(static_cast<std::size_t>(count), -1.0f);
        missing.assign(static_cast<std::size_t>(count), -1.0f);
        d.jb.read(out.data(), count, 1.0f, missing.data());
    };
    auto expectMissing = [&](auto share, const char* what) {
        for (std::size_t i = 0; i < missing.size(); ++i) {
            ASSERT_FLOAT_EQ(missing[i], share(static_cast<std::int64_t>(i))) << what << " " << i;
        }
    };

    readBlock();
    expectMissing([](std::int64_t) { return 0.0f; }, "buffering before the first start");
    startSteady(d);
    readBlock();
    expectMissing([](std::int64_t) { return 0.0f; }, "steady");

    // A gap of 30 samples, 10 samples into the next block.
    const std::int64_t gapFrom = d.consumed() + 240 + block + 10;
    d.send(d.written(), gapFrom - d.written());
    d.send(gapFrom + 30, 400 - 30);
    EXPECT_EQ(d.jb.lostSamples.load(), 30);
    while (d.consumed() + block <= gapFrom) {
        readBlock();
    }
    const std::int64_t at = d.consumed();
    readBlock();
    expectMissing(
        [&](std::int64_t i) { return at + i >= gapFrom && at + i < gapFrom + 30 ? 1.0f : 0.0f; },
        "gap");
    for (std::int64_t i = 0; i < block; ++i) {
        if (missing[static_cast<std::size_t>(i)] == 1.0f) {
            EXPECT_EQ(out[static_cast<std::size_t>(i)], 0.0f) << i;
        }
    }
    // What follows the gap is known already, and looking takes nothing out.
    {
        const std::int64_t gapAt = gapFrom - d.consumed(); // from the next sample to read
        const std::int64_t after = d.written() - (gapFrom + 30);
        std::vector<float> seen(static_cast<std::size_t>(after + 10), -1.0f);
        const auto all = d.jb.afterGap(gapAt, 100, seen.data(), after + 10);
        EXPECT_EQ(all.gap, 30);
        ASSERT_EQ(all.known, after); // up to the newest sample written
        for (std::int64_t j = 0; j < after; ++j) {
            ASSERT_EQ(seen[static_cast<std::size_t>(j)], valueAt(gapFrom + 30 + j)) << j;
        }
        EXPECT_EQ(d.jb.afterGap(gapAt, 100, seen.data(), 8).known, 8);
        const auto noGap = d.jb.afterGap(gapAt - 1, 100, seen.data(), 8);
        EXPECT_EQ(noGap.gap + noGap.known, 0) << "a sample before the gap";
        const auto tooLong = d.jb.afterGap(gapAt, 30, seen.data(), 8);
        EXPECT_EQ(tooLong.gap + tooLong.known, 0) << "the gap's end beyond maxGap";
        EXPECT_EQ(d.jb.readPosition(), d.consumed());
    }

    // Starve: what is left fades out, the rest of the block is silent.
    while (d.written() - d.consumed() >= block) {
        readBlock();
    }
    const std::int64_t left = d.written() - d.consumed();
    ASSERT_GT(left, 0);
    readBlock();
    ASSERT_EQ(d.jb.underruns.load(), 1);
    expectMissing(
        [&](std::int64_t i) {
            return i < left ? 1.0f - static_cast<float>(left - i) / static_cast<float>(left) : 1.0f;
        },
        "underrun");
    readBlock();
    expectMissing([](std::int64_t) { return 1.0f; }, "buffering after the underrun");
    d.send(d.written(), 240 + block);
    readBlock();
    expectMissing([](std::int64_t i) { return 1.0f - fadeInFactor(i); }, "fade-in after it");
    d.send(d.written(), block);
    readBlock();
    expectMissing([](std::int64_t i) { return 1.0f - fadeInFactor(i + block); },
                  "the rest of that fade-in");

    // Too much piled up: the jump's fade-in is no hole.
    const std::int64_t jumps = d.jb.jumps.load();
    d.fillTo(d.consumed() + 240 + block + 400);
    readBlock();
    ASSERT_EQ(d.jb.jumps.load(), jumps + 1);
    expectMissing([](std::int64_t) { return 0.0f; }, "jump");
}
