/*
 * Turns the running totals of each bound singer's link into figures per tick. tick subtracts the
 * totals kept from the previous call, so its caller sets the period, and the "pkts/s" in the text
 * holds for one call a second. The link figures are refreshed in both modes, while lines are built
 * only in headless mode.
 */
#include "live/Stats.h"

#include <cstdio>

#include "audio/Engine.h"
#include "base/VoiceRings.h"

Stats::Stats(LiveContext& context) : ctx(context) {}

void Stats::statsTick() {
    for (const std::string& line : tick())
        std::printf("%s\n", line.c_str());
}

std::vector<std::string> Stats::tick() {
    std::vector<std::string> lines;
    for (const auto& singer : ctx.singers) {
        // A singer without a phone is skipped whole: its link figures and previous totals stay as
        // they were.
        if (singer->id.load() == 0)
            continue;
        const auto s = static_cast<std::size_t>(singer->slot);
        const JitterBuffer& jb = singer->jb;
        Counters now;
        now.packets = jb.packets.load();
        now.lostSamples = jb.lostSamples.load();
        now.late = jb.late.load();
        now.underruns = jb.underruns.load();
        now.concealed = singer->concealment.concealedPackets.load(std::memory_order_relaxed);
        // Copied before the slot is overwritten, since the differences below need both sets.
        const Counters prev = prevCounters[s];
        prevCounters[s] = now;

        const bool heard = now.packets != prev.packets;
        ctx.linkStats[s].bufferMs = jb.queuedMs();
        MicDelay delay = MicDelay::of(jb, ctx.engine != nullptr ? ctx.engine->periodMs() : 0.0);
        if (ctx.voiceRings != nullptr)
            delay.streamMs = ctx.voiceRings->streamDelayMs[s].load(std::memory_order_relaxed);
        ctx.linkStats[s].micDelay = delay;
        // A silent phone shows 0 here, even if its underrun total went on rising.
        ctx.linkStats[s].dropouts = heard ? now.underruns - prev.underruns : 0;
        ctx.linkStats[s].concealed = heard ? now.concealed - prev.concealed : 0;
        if (!heard || !ctx.run.headless)
            continue;

        char text[256];
        std::snprintf(text, sizeof text,
                      "[%d] pkts/s %d (%d frames)  queued %.1f ms  target %.1f ms  gaps %d smp  "
                      "late %d  underruns %d",
                      static_cast<int>(s), static_cast<int>(now.packets - prev.packets),
                      static_cast<int>(jb.packetFrames.load()), jb.queuedMs(), jb.targetMs(),
                      static_cast<int>(now.lostSamples - prev.lostSamples),
                      static_cast<int>(now.late - prev.late),
                      static_cast<int>(now.underruns - prev.underruns));
        std::string line(text);
        if (s == 0 && ctx.run.measure)
            line += latencyReport(ctx.measurement);
        lines.push_back(std::move(line));
    }
    return lines;
}

std::string Stats::latencyReport(Measurement& m) {
    // Reading and clearing in one step means that each click is reported once, and a result stored
    // just afterwards waits for the next call.
    const std::int64_t samples = m.clickLatency.exchange(-1, std::memory_order_acq_rel);
    if (samples < 0) {
        return "  ▶ (no click heard)";
    }
    char text[96];
    // 480 samples at a rate of 48000 give 10.0 ms.
    std::snprintf(text, sizeof text, "  ▶ voice→speaker latency %.1f ms",
                  static_cast<double>(samples) * 1000.0 / m.sampleRate);
    return text;
}
