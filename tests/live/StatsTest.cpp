#include <gtest/gtest.h>

#include <vector>

#include "base/VoiceRings.h"
#include "live/LiveContext.h"
#include "live/Stats.h"

namespace {

class StatsTest : public ::testing::Test {
  protected:
    void start(bool headless, bool measure = false) {
        RunSettings run;
        run.headless = headless;
        run.measure = measure;
        ctx = std::make_unique<LiveContext>(run, nullptr);
        stats = std::make_unique<Stats>(*ctx);
    }

    // n packets of `frames` samples for slot s, starting where the last ended.
    void send(std::size_t s, int n, std::int64_t frames = 240, std::uint32_t skip = 0) {
        Singer& singer = *ctx->singers[s];
        if (singer.id.load() == 0)
            singer.id.store(s + 100);
        std::vector<float> samples(static_cast<std::size_t>(frames), 0.1f);
        for (int i = 0; i < n; ++i) {
            singer.jb.write(position[s] + skip, samples.data(), frames, clock);
            position[s] += skip + static_cast<std::uint32_t>(frames);
            skip = 0;
            clock += 0.005;
        }
    }

    std::unique_ptr<LiveContext> ctx;
    std::unique_ptr<Stats> stats;
    std::uint32_t position[6] = {};
    double clock = 100.0;
};

TEST_F(StatsTest, NothingWithoutPhones) {
    start(true);
    EXPECT_TRUE(stats->tick().empty());
    for (const LinkStat& l : ctx->linkStats) {
        EXPECT_EQ(l.bufferMs, 0.0);
        EXPECT_EQ(l.dropouts, 0);
    }
}

TEST_F(StatsTest, LinesPerSendingPhoneInSlotOrder) {
    start(true);
    send(3, 4);
    send(0, 10);
    auto lines = stats->tick();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("[0] pkts/s 10 (240 frames)  queued ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("[3] pkts/s 4 (240 frames)  queued 20.0 ms  target 5.0 ms  gaps 0 smp"
                             "  late 0  underruns 0",
                             0),
              0u)
        << lines[1];

    // The counters are differences: a gap of 96 samples on slot 3 next.
    send(3, 2, 100, 96);
    float out[64];
    // Drain and starve slot 3 once: one underrun.
    for (int i = 0; i < 40; ++i)
        ctx->singers[3]->jb.read(out, 64, 1.0f);
    lines = stats->tick();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[3] pkts/s 2 (100 frames)"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("gaps 96 smp  late 0  underruns 1"), std::string::npos) << lines[0];
    EXPECT_EQ(ctx->linkStats[3].dropouts, 1);
    EXPECT_EQ(ctx->linkStats[3].bufferMs, ctx->singers[3]->jb.queuedMs());

    // A phone that stopped: no line, dropouts back to 0, buffer still shown.
    for (int i = 0; i < 5; ++i)
        ctx->singers[3]->jb.read(out, 64, 1.0f);
    EXPECT_TRUE(stats->tick().empty());
    EXPECT_EQ(ctx->linkStats[3].dropouts, 0);
    EXPECT_EQ(ctx->linkStats[3].bufferMs, ctx->singers[3]->jb.queuedMs());
}

// The concealed packets of the last second, beside the dropouts, for the
// control window; the statistics line does not change for them.
TEST_F(StatsTest, ConcealedPacketsPerSecond) {
    start(true);
    send(2, 4);
    ctx->singers[2]->concealment.concealedPackets.fetch_add(3);
    const auto lines = stats->tick();
    EXPECT_EQ(ctx->linkStats[2].concealed, 3);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].find("concealed"), std::string::npos) << lines[0];
    send(2, 4);
    stats->tick();
    EXPECT_EQ(ctx->linkStats[2].concealed, 0);
    // A phone that stopped shows none, whatever its buffer's silence made.
    ctx->singers[2]->concealment.concealedPackets.fetch_add(12);
    stats->tick();
    EXPECT_EQ(ctx->linkStats[2].concealed, 0);
}

TEST_F(StatsTest, WindowedModePrintsNothingButKeepsLinkStats) {
    start(false);
    send(1, 8);
    EXPECT_TRUE(stats->tick().empty());
    EXPECT_DOUBLE_EQ(ctx->linkStats[1].bufferMs, 8 * 240 * 1000.0 / 48000.0);
}

// Each phone's microphone delay for games, from its datagrams and its
// buffer's target; without an engine the output's period counts 0.
TEST_F(StatsTest, MicrophoneDelayOfEachPhone) {
    start(false);
    stats->tick();
    EXPECT_FALSE(ctx->linkStats[1].micDelay.known());
    send(1, 20);
    stats->tick();
    const MicDelay d = ctx->linkStats[1].micDelay;
    EXPECT_TRUE(d.known());
    EXPECT_EQ(d, MicDelay::of(ctx->singers[1]->jb, 0.0));
    EXPECT_DOUBLE_EQ(d.packetMs, 2.5);
    EXPECT_GT(d.bufferMs, 0.0);
    EXPECT_EQ(d.streamMs, 0.0);

    // With the devices as streams of our own, each singer's stream counts.
    VoiceRings rings;
    rings.streamDelayMs[1] = 25.5;
    ctx->voiceRings = &rings;
    send(1, 2);
    stats->tick();
    EXPECT_EQ(ctx->linkStats[1].micDelay.streamMs, 25.5);
    ctx->voiceRings = nullptr;
}

TEST_F(StatsTest, MeasureReportRidesOnTheSlotZeroLine) {
    start(true, true);
    send(0, 2);
    send(1, 2);
    auto lines = stats->tick();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with("underruns 0  \u25B6 (no click heard)")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with("underruns 0")) << lines[1];

    // A result waits while slot 0 is silent, then shows once.
    ctx->measurement.clickLatency.store(4800);
    send(1, 1);
    EXPECT_EQ(stats->tick().size(), 1u);
    send(0, 1);
    lines = stats->tick();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("  \u25B6 voice\u2192speaker latency 100.0 ms")) << lines[0];
    send(0, 1);
    EXPECT_TRUE(stats->tick()[0].ends_with("(no click heard)"));
}

TEST(StatsLatencyTest, ReportTakesTheResultOnce) {
    Measurement m(48000.0);
    EXPECT_EQ(Stats::latencyReport(m), "  ▶ (no click heard)");
    m.clickLatency = 4800;
    EXPECT_EQ(Stats::latencyReport(m), "  ▶ voice→speaker latency 100.0 ms");
    EXPECT_EQ(Stats::latencyReport(m), "  ▶ (no click heard)");
    m.clickLatency = 0;
    EXPECT_EQ(Stats::latencyReport(m), "  ▶ voice→speaker latency 0.0 ms");
}

} // namespace
