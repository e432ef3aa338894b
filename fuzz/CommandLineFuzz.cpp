// Fuzz target: the command line, then the jitter buffer and voice chain it
// configures, rendering blocks of the --buffer size while packets arrive
// steadily, pile up, leave gaps and start new streams. Every accepted
// command line must render finite samples within [-1, 1] that stay inside
// their block. The input is the argument list, arguments separated by NUL
// bytes.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/CommandLine.h"
#include "dsp/ChainParams.h"
#include "dsp/VoiceChain.h"
#include "net/JitterBuffer.h"

namespace {

constexpr std::int64_t maxBlock = 4096;
constexpr std::int64_t guard = 64;
constexpr float canary = -777.0f;

void check(bool ok) {
    if (!ok)
        std::abort();
}

void render(const RunSettings& s) {
    ChainParams params;
    if (s.gainDb)
        params.volumeDb.set(*s.gainDb);
    JitterBuffer jb(s.sampleRate, s.jitterMs, s.maxMs);
    VoiceChain chain(params, s.sampleRate);
    const std::int64_t block =
        s.bufferFrames == 0 ? 1 : std::min<std::int64_t>(s.bufferFrames, maxBlock);

    std::vector<float> packet(240);
    for (std::size_t i = 0; i < packet.size(); ++i)
        packet[i] = 0.5f * std::sin(static_cast<float>(i) * 0.1f);
    std::vector<float> out(static_cast<std::size_t>(guard + block + guard), canary);
    std::uint32_t position = 0;
    double arrival = 0.0;
    // 40 steps of 5 ms: steady packets, a pile-up, a gap, a new stream.
    for (int step = 0; step < 40; ++step) {
        int packets = step % 10 == 3 ? 12 : (step % 10 == 6 ? 0 : 1);
        if (step == 25)
            position += 100000; // a new stream
        for (int p = 0; p < packets; ++p) {
            arrival += 0.005;
            jb.write(position, packet.data(), static_cast<std::int64_t>(packet.size()), arrival);
            position += static_cast<std::uint32_t>(packet.size());
        }
        if (step % 10 == 8)
            position += 480; // a gap
        const std::int64_t reads = std::max<std::int64_t>(1, 240 / block);
        for (std::int64_t r = 0; r < reads; ++r) {
            float* b = out.data() + guard;
            jb.read(b, block, 1.0f);
            chain.process(b, block);
            for (std::int64_t i = 0; i < guard; ++i) {
                check(out[static_cast<std::size_t>(i)] == canary);
                check(out[static_cast<std::size_t>(guard + block + i)] == canary);
            }
            for (std::int64_t i = 0; i < block; ++i)
                check(std::isfinite(b[i]) && std::fabs(b[i]) <= 1.0f);
            check(jb.targetSamples() >= 0);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Every NUL ends an argument; text after the last one is one more.
    std::vector<std::string> args{"TunvoyReceiver"};
    std::string current;
    for (std::size_t i = 0; i < size && args.size() < 32; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    if (!current.empty() && args.size() < 32)
        args.push_back(current);
    std::vector<const char*> argv;
    for (const std::string& a : args)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
    ParseResult parsed = parseCommandLine(static_cast<int>(args.size()), argv.data());
    if (parsed.usageStatus) {
        check(*parsed.usageStatus == 0 || *parsed.usageStatus == 2);
        return 0;
    }
    render(parsed.settings);
    return 0;
}
