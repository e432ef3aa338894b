// Cost of the receiver's per-datagram path for a bound phone: header parse,
// the route to its singer (the scan over the singers), the jitter buffer
// write and the reply check, without the socket calls.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <cstring>
#include <filesystem>
#include <netinet/in.h>
#include <vector>

#include "live/LiveContext.h"
#include "live/PhoneRouter.h"
#include "net/Receiver.h"
#include "net/StreamDatagram.h"
#include "settings/Settings.h"

namespace {

// Floats, so that the samples after the header are aligned.
std::vector<float> datagram(std::uint32_t position, std::uint64_t id, std::size_t samples) {
    std::vector<float> d(StreamDatagram::headerSize / sizeof(float) + samples, 0.1f);
    StreamDatagram::compose(
        {.position = position, .rate = StreamDatagram::streamRate, .phoneId = id},
        reinterpret_cast<unsigned char*>(d.data()));
    return d;
}

void receivePath(benchmark::State& state) {
    const auto samples = static_cast<std::size_t>(state.range(0));
    const auto phones = static_cast<std::uint64_t>(state.range(1));
    // 1: every datagram jumps two seconds ahead and starts a new stream.
    const bool newStreams = state.range(2) != 0;
    const std::uint32_t step = newStreams ? 96000u : static_cast<std::uint32_t>(samples);
    // Binding reads the settings store; keep it out of the user's files.
    Settings::setDatabasePath(std::filesystem::temp_directory_path() /
                              "tunvoy-bench-config/settings.sqlite3");
    RunSettings run;
    LiveContext ctx(run, nullptr);
    PhoneRouter router(ctx, nullptr);
    Receiver receiver(
        {.port = run.port, .sampleRate = run.sampleRate, .lowLatencyWifi = run.lowLatencyWifi},
        [&router](const StreamDatagram& d, double at, const sockaddr* from, socklen_t fromLength) {
            return router.route(d, at, from, fromLength);
        });
    sockaddr_in6 from{};
    from.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &from.sin6_addr);
    const auto* source = reinterpret_cast<const sockaddr*>(&from);

    // Bind the phones (prints their binding lines once), the last one measured.
    std::vector<std::vector<float>> packets;
    for (std::uint64_t p = 1; p <= phones; ++p) {
        packets.push_back(datagram(0, p, samples));
        receiver.handle(reinterpret_cast<const unsigned char*>(packets.back().data()),
                        StreamDatagram::headerSize, 0.0, source, sizeof from);
    }
    std::vector<float>& d = packets.back();
    auto* bytes = reinterpret_cast<unsigned char*>(d.data());
    const long length = static_cast<long>(StreamDatagram::headerSize + samples * sizeof(float));
    std::uint32_t position = 0;
    double arrival = 1.0;
    std::int64_t replies = 0;
    for (auto _ : state) {
        const std::uint32_t be = htonl(position);
        std::memcpy(bytes + StreamDatagram::positionOffset, &be, 4);
        replies += receiver.handle(bytes, length, arrival, source, sizeof from) ? 1 : 0;
        position += step;
        arrival += static_cast<double>(samples) / 48000.0;
    }
    state.counters["replies"] = static_cast<double>(replies);
    state.SetItemsProcessed(state.iterations());
}

} // namespace

// 240-sample packets (the phone's default), small and large ones; the
// measured phone alone or as the sixth bound phone (longest singer scan);
// ordinary packets, and packets that each start a new stream.
BENCHMARK(receivePath)
    ->ArgNames({"samples", "phones", "newStream"})
    ->Args({240, 1, 0})
    ->Args({240, 6, 0})
    ->Args({64, 6, 0})
    ->Args({1024, 6, 0})
    ->Args({240, 1, 1})
    ->Args({240, 6, 1});

BENCHMARK_MAIN();
