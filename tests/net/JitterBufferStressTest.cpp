// One writer thread at packet rate and one reader thread at block rate
// share a jitter buffer, as the receiver and the audio thread do, while a
// third thread loads the figures like the statistics timer. The network is
// simulated with seeded jitter, loss and reordering. Nothing here depends
// on how fast the threads run: every check holds for any interleaving.
#include "net/JitterBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int streams = 4;
constexpr int packetsPerStream = 50;
constexpr std::int64_t packetFrames = 240;
constexpr std::int64_t blockFrames = 64;
constexpr std::int64_t streamFrames = packetsPerStream * packetFrames;
constexpr auto packetPeriod = std::chrono::microseconds(5000);
constexpr auto blockPeriod = std::chrono::microseconds(1333);
constexpr std::int64_t guard = 16;
constexpr float guardValue = 7777.0f;

// Sample values: stream s, position k is ±(2^23 + k), positive for even
// streams. Every value at full gain is at least 2^23 in magnitude, every
// faded one (factor at most 95/96) is below it, so an unfaded sample
// always tells exactly which position of which stream parity it is.
constexpr float exactFloor = 8388608.0f; // 2^23
static_assert(exactFloor + streamFrames < exactFloor * 96.0f / 95.0f);

float sampleValue(int stream, std::int64_t k) {
    const float v = exactFloor + static_cast<float>(k);
    return stream % 2 == 0 ? v : -v;
}

constexpr int dropped = -1;

// What the simulated network does to every packet, drawn from one seed
// before the threads start and read-only afterwards.
struct Plan {
    std::uint32_t base[streams];
    // The packet index after whose turn a packet goes out: its own index,
    // a later one (reordered), or `dropped`.
    int sendAfter[streams][packetsPerStream];
    std::chrono::microseconds jitter[streams][packetsPerStream];
    std::int64_t droppedFrames = 0;
    std::int64_t delayedFrames = 0;
    std::int64_t delayedPackets = 0;

    explicit Plan(std::uint32_t seed) {
        std::mt19937 rng(seed);
        std::uniform_int_distribution<int> percent(0, 99);
        std::uniform_int_distribution<int> small(0, 2000);
        for (int s = 0; s < streams; ++s) {
            base[s] = static_cast<std::uint32_t>(rng());
        }
        // Stream 1 crosses the 32-bit wrap.
        base[1] = 0xFFFFFFFFu - static_cast<std::uint32_t>(streamFrames / 2);
        for (int s = 0; s < streams; ++s) {
            int busyUntil = 0; // one reordered packet at a time
            for (int p = 0; p < packetsPerStream; ++p) {
                int after = p;
                // The first and the last two packets always arrive in order,
                // so that every gap is revealed by a later packet.
                if (p > 0 && p < packetsPerStream - 8) {
                    const int r = percent(rng);
                    if (r < 2) {
                        after = dropped;
                    } else if (r < 6 && p > busyUntil) {
                        // Mostly swapped with the next packet, sometimes
                        // 30 ms late, behind the reader.
                        after = p + (r < 5 ? 1 : 6);
                        busyUntil = after;
                    }
                }
                sendAfter[s][p] = after;
                if (after == dropped) {
                    droppedFrames += packetFrames;
                } else if (after != p) {
                    delayedFrames += packetFrames;
                    delayedPackets += 1;
                }
                // Mostly small jitter, sometimes a 15 ms spike that makes the
                // following packets arrive in a burst.
                const int spike = percent(rng) < 3 ? 15000 : 0;
                jitter[s][p] = std::chrono::microseconds(small(rng) + spike);
            }
        }
    }

    bool isDropped(int stream, std::int64_t k) const {
        return sendAfter[stream][k / packetFrames] == dropped;
    }
};

struct Shared {
    std::atomic<bool> done{false};
    std::atomic<std::int64_t> readerBlocks{0};
    // Per stream, one past the last sample handed to write so far; stored
    // before the write.
    std::atomic<std::int64_t> sentEnd[streams] = {};
};

double seconds(Clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// Polls until the reader has finished two more blocks, so that it has seen
// the newest stream before the writer fills the ring with it.
bool waitForReader(const Shared& shared) {
    const std::int64_t from = shared.readerBlocks.load();
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (shared.readerBlocks.load() < from + 2) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

struct WriterResult {
    std::int64_t writes = 0;
    bool readerStalled = false;
};

void runWriter(JitterBuffer& jb, const Plan& plan, Shared& shared, WriterResult& result) {
    std::vector<float> payload(packetFrames);
    auto send = [&](int s, int p) {
        const std::int64_t first = p * packetFrames;
        for (std::int64_t i = 0; i < packetFrames; ++i) {
            payload[static_cast<std::size_t>(i)] = sampleValue(s, first + i);
        }
        const std::int64_t end = first + packetFrames;
        if (end > shared.sentEnd[s].load(std::memory_order_relaxed)) {
            shared.sentEnd[s].store(end, std::memory_order_release);
        }
        jb.write(plan.base[s] + static_cast<std::uint32_t>(first), payload.data(), packetFrames,
                 seconds(Clock::now()));
        result.writes += 1;
    };

    for (int s = 0; s < streams; ++s) {
        // Stream 2 starts by a position jump of more than a second, the
        // others after a reset (stream 0: the very first packet).
        if (s == 1 || s == 3) {
            jb.reset();
        }
        const auto start = Clock::now();
        for (int p = 0; p < packetsPerStream; ++p) {
            std::this_thread::sleep_until(start + p * packetPeriod + plan.jitter[s][p]);
            // The packet of this turn first, then any reordered one.
            for (int q = p; q >= std::max(0, p - 6); --q) {
                if (plan.sendAfter[s][q] == p) {
                    send(s, q);
                }
            }
            if (p == 0 && !waitForReader(shared)) {
                result.readerStalled = true;
                return;
            }
        }
    }
}

struct ReaderResult {
    std::int64_t blocks = 0;
    std::int64_t exact = 0; // unfaded samples checked against the stream
    std::vector<std::string> faults;

    void fault(const std::string& what) {
        if (faults.size() < 10) {
            faults.push_back(what);
        }
    }
};

void runReader(JitterBuffer& jb, const Plan& plan, Shared& shared, ReaderResult& result) {
    std::vector<float> buffer(blockFrames + 2 * guard, guardValue);
    float* out = buffer.data() + guard;
    std::int64_t lastGen = -1;
    std::int64_t lastPos = -1;
    auto next = Clock::now();
    while (!shared.done.load()) {
        next += blockPeriod;
        const auto now = Clock::now();
        if (next < now - std::chrono::milliseconds(50)) {
            next = now; // fell far behind (a loaded machine): no catch-up burst
        }
        std::this_thread::sleep_until(next);

        const std::int64_t before = jb.generation();
        jb.read(out, blockFrames, 1.0f);
        const std::int64_t after = jb.generation();
        result.blocks += 1;
        shared.readerBlocks.store(result.blocks);

        for (std::int64_t i = 0; i < guard; ++i) {
            if (buffer[i] != guardValue || buffer[guard + blockFrames + i] != guardValue) {
                result.fault("write outside the block");
            }
        }
        // The block surely belongs to one stream only when no new stream
        // began around the read.
        const bool oneStream = before == after && before >= 1;
        if (!oneStream || before != lastGen) {
            lastPos = -1;
        }
        lastGen = after;
        const int s = static_cast<int>(before - 1);
        std::int64_t prev = -1;
        for (std::int64_t i = 0; i < blockFrames; ++i) {
            const float x = out[i];
            if (!std::isfinite(x)) {
                result.fault("non-finite sample");
                continue;
            }
            if (x == 0.0f) {
                prev = -1;
                continue;
            }
            const bool positive = x > 0.0f;
            if (oneStream && positive != (s % 2 == 0)) {
                result.fault("sample of another stream in stream " + std::to_string(s));
            }
            if (std::fabs(x) < exactFloor) {
                prev = -1; // faded
                continue;
            }
            const auto k = static_cast<std::int64_t>(std::fabs(x) - exactFloor);
            if (k >= streamFrames) {
                result.fault("value outside every stream: " + std::to_string(x));
                continue;
            }
            result.exact += 1;
            if (oneStream) {
                if (k >= shared.sentEnd[s].load(std::memory_order_acquire)) {
                    result.fault("position " + std::to_string(k) + " not written yet");
                }
                if (plan.isDropped(s, k)) {
                    result.fault("position " + std::to_string(k) + " was never sent");
                }
                if (prev >= 0 && k != prev + 1) {
                    result.fault("positions " + std::to_string(prev) + ", " + std::to_string(k) +
                                 " within one block");
                }
                if (prev < 0 && lastPos >= 0 && k <= lastPos) {
                    result.fault("position " + std::to_string(k) + " after " +
                                 std::to_string(lastPos));
                }
                lastPos = k;
            }
            prev = k;
        }
    }
}

// Loads everything the statistics timer loads, as often as it can.
void runStatistics(const JitterBuffer& jb, const Shared& shared, double& sink) {
    while (!shared.done.load()) {
        sink += jb.queuedMs() + jb.targetMs();
        sink += static_cast<double>(jb.packets.load() + jb.lostSamples.load() + jb.late.load() +
                                    jb.underruns.load() + jb.packetFrames.load());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

class JitterBufferStress : public ::testing::TestWithParam<double> {};

TEST_P(JitterBufferStress, WriterAndReaderThreadsAgree) {
    const Plan plan(20261231u);
    ASSERT_GT(plan.droppedFrames, 0);
    ASSERT_GT(plan.delayedPackets, 0);

    JitterBuffer jb(48000.0, GetParam(), 25.0);
    Shared shared;
    WriterResult written;
    ReaderResult readResult;
    double sink = 0.0;

    std::thread reader(runReader, std::ref(jb), std::cref(plan), std::ref(shared),
                       std::ref(readResult));
    std::thread statistics(runStatistics, std::cref(jb), std::cref(shared), std::ref(sink));
    std::thread writer(runWriter, std::ref(jb), std::cref(plan), std::ref(shared),
                       std::ref(written));
    writer.join();
    // Let the reader play out what is queued.
    const std::int64_t blocks = shared.readerBlocks.load();
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (shared.readerBlocks.load() < blocks + 40 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    shared.done.store(true);
    reader.join();
    statistics.join();

    ASSERT_FALSE(written.readerStalled);
    for (const std::string& f : readResult.faults) {
        ADD_FAILURE() << f;
    }
    const std::int64_t sentPackets =
        std::int64_t{streams} * packetsPerStream - plan.droppedFrames / packetFrames;
    EXPECT_EQ(written.writes, sentPackets);
    EXPECT_EQ(jb.packets.load(), sentPackets);
    EXPECT_EQ(jb.packetFrames.load(), packetFrames);
    EXPECT_EQ(jb.generation(), streams);
    // Only a packet sent after its successors can fall behind the reader.
    EXPECT_LE(jb.late.load(), plan.delayedPackets);
    // Every dropped packet leaves a gap that a later packet reveals; a
    // reordered one leaves a gap until it comes, or for good when late.
    EXPECT_GE(jb.lostSamples.load(), plan.droppedFrames);
    EXPECT_LE(jb.lostSamples.load(), plan.droppedFrames + plan.delayedFrames);
    EXPECT_EQ(jb.writePosition(), streamFrames);
    EXPECT_LE(jb.readPosition(), jb.writePosition());
    EXPECT_LE(jb.underruns.load(), readResult.blocks);
    EXPECT_GT(readResult.exact, 0);
    EXPECT_TRUE(std::isfinite(sink));
}

INSTANTIATE_TEST_SUITE_P(Targets, JitterBufferStress,
                         ::testing::Values(0.0,    // adaptive
                                           10.0)); // fixed 10 ms

} // namespace
