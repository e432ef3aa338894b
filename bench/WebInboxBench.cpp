// The receiver's side of a browser phone's datagram against an app phone's:
// from the moment a datagram is handed over (pushed into the inbox by the
// web side, or sent to the receiver's UDP socket on the loopback) until the
// receiver thread's route has it. Both sides wait the way the program does:
// the receiver thread sleeps in poll on the inbox's eventfd or the socket,
// and then runs the same Receiver::handle and PhoneRouter::route. The
// iteration time is that hand-over; the counters give its median and 99th
// percentile in microseconds.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "live/LiveContext.h"
#include "live/PhoneRouter.h"
#include "net/DatagramInbox.h"
#include "net/Receiver.h"
#include "net/StreamDatagram.h"
#include "settings/Settings.h"

namespace {

using Clock = std::chrono::steady_clock;

double nowUs() {
    return std::chrono::duration<double, std::micro>(Clock::now().time_since_epoch()).count();
}

void handOver(benchmark::State& state) {
    const bool viaInbox = state.range(0) == 1;
    const auto samples = static_cast<std::size_t>(state.range(1));
    Settings::setDatabasePath(std::filesystem::temp_directory_path() /
                              "tunvoy-bench-config/settings.sqlite3");
    RunSettings run;
    LiveContext ctx(run, nullptr);
    PhoneRouter router(ctx, nullptr);
    std::atomic<double> routedAt{0.0};
    std::atomic<std::uint64_t> routed{0};
    Receiver receiver(
        {.port = run.port, .sampleRate = run.sampleRate, .lowLatencyWifi = false},
        [&](const StreamDatagram& d, double at, const sockaddr* from, socklen_t fromLength) {
            const bool taken = router.route(d, at, from, fromLength);
            routedAt.store(nowUs());
            routed.fetch_add(1);
            return taken;
        });

    std::vector<float> buffer(StreamDatagram::headerSize / 4 + samples, 0.1f);
    auto* bytes = reinterpret_cast<unsigned char*>(buffer.data());
    const std::size_t length = StreamDatagram::headerSize + 4 * samples;
    sockaddr_in browser{};
    browser.sin_family = AF_INET;
    browser.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    DatagramInbox inbox;
    // The receiver's socket and an app phone's, on the loopback.
    const int rx = socket(AF_INET, SOCK_DGRAM, 0);
    const int tx = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local = browser;
    bind(rx, reinterpret_cast<sockaddr*>(&local), sizeof local);
    socklen_t localLength = sizeof local;
    getsockname(rx, reinterpret_cast<sockaddr*>(&local), &localLength);

    std::atomic<bool> stop{false};
    std::thread receiverThread([&] {
        auto in = std::make_unique<float[]>(StreamDatagram::maxSize / 4);
        auto* inBytes = reinterpret_cast<unsigned char*>(in.get());
        pollfd wait{viaInbox ? inbox.datagramFd() : rx, POLLIN, 0};
        while (!stop.load()) {
            if (poll(&wait, 1, 50) <= 0)
                continue;
            if (viaInbox) {
                inbox.drain([&](const DatagramInbox::Entry& e) {
                    receiver.handle(e.bytes, e.length, e.arrivalSeconds,
                                    reinterpret_cast<const sockaddr*>(&e.from), e.fromLength);
                });
            } else {
                sockaddr_storage from{};
                socklen_t fromLength = sizeof from;
                const ssize_t n = recvfrom(rx, inBytes, StreamDatagram::maxSize, 0,
                                           reinterpret_cast<sockaddr*>(&from), &fromLength);
                receiver.handle(inBytes, static_cast<long>(n), 0.0,
                                reinterpret_cast<const sockaddr*>(&from), fromLength);
            }
        }
    });

    std::vector<double> latencies;
    std::uint32_t position = 0;
    for (auto _ : state) {
        StreamDatagram::compose({position, StreamDatagram::streamRate, 0x7e5}, bytes);
        position += static_cast<std::uint32_t>(samples);
        const std::uint64_t before = routed.load();
        const double sentAt = nowUs();
        if (viaInbox)
            inbox.push(1, bytes, length, reinterpret_cast<const sockaddr*>(&browser),
                       sizeof browser, 0.0);
        else
            sendto(tx, bytes, length, 0, reinterpret_cast<const sockaddr*>(&local), sizeof local);
        while (routed.load() == before)
            ;
        const double us = routedAt.load() - sentAt;
        latencies.push_back(us);
        state.SetIterationTime(us / 1e6);
        // Datagrams a few milliseconds apart, as a phone sends them, so that
        // the receiver thread is asleep in poll when the next one comes.
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    stop.store(true);
    receiverThread.join();
    close(rx);
    close(tx);
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
        state.counters["median_us"] = latencies[latencies.size() / 2];
        state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
    }
}

} // namespace

// path 1: the inbox (a browser phone), 0: the UDP socket (an app phone);
// 480 samples (an Opus frame of 10 ms) and 128 (one worklet quantum).
BENCHMARK(handOver)
    ->ArgNames({"inbox", "samples"})
    ->Args({0, 480})
    ->Args({1, 480})
    ->Args({0, 128})
    ->Args({1, 128})
    ->UseManualTime()
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
