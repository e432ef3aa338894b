// Fuzz target: the receiver's datagram step (the checks, the route to a
// singer with binding, the address rule, refusals and the record file) for a
// sequence of datagrams from several senders, each followed by rendering
// blocks through the six singers' jitter buffers and voice chains and the
// shared mix. Every voice must stay finite within [-1, 1] (each chain's
// output peak); the mix, a sum of six voices and their reverb at unity
// gain, must stay finite and within six times full scale plus the reverb's
// share.
//
// Input, repeated: one byte c, then
//   c < 0x80: a datagram from sender (c >> 3) & 7, arriving (c >> 6 ? 2.5 s
//             : 2 ms) after the previous one, of (c & 1) * 65536 + (the next
//             two bytes, big-endian) bytes, at most the receive buffer's
//             65536; its bytes follow (fewer when the input ends).
//   c >= 0x80: render (c & 0x3f) + 1 blocks of 64 frames (at most 256 in
//             all); with 0x40 first run what the receiver posted for the
//             main thread.
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <vector>

#include "audio/OutputMix.h"
#include "live/LiveContext.h"
#include "live/PhoneRouter.h"
#include "net/Receiver.h"
#include "net/StreamDatagram.h"
#include "recording/RecordFile.h"
#include "settings/Settings.h"

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

constexpr std::int64_t block = 64;
constexpr float mixLimit = 12.0f;
constexpr int maxBlocks = 256; // about a third of a second of sound per input

struct Rig {
    Rig() {
        // Saves and loads stay in memory: nothing on disk between inputs.
        Settings::setDatabasePath("");
        // No writer: the ring fills and then drops, as with a stalled file.
        record = RecordFile::open("/dev/null", std::size_t{1} << 17);
        RunSettings run;
        ctx = std::make_unique<LiveContext>(run, record.get());
        router = std::make_unique<PhoneRouter>(
            *ctx, [this](std::function<void()> task, std::chrono::milliseconds) {
                tasks.push_back(std::move(task));
            });
        receiver = std::make_unique<Receiver>(
            Receiver::Setup{},
            [this](const StreamDatagram& d, double at, const sockaddr* from, socklen_t length) {
                return router->route(d, at, from, length);
            });
        std::vector<Singer*> singers;
        for (auto& s : ctx->singers)
            singers.push_back(s.get());
        mix = std::make_unique<OutputMix>(singers);
        for (int i = 0; i < 8; ++i) {
            sockaddr_in6& a = senders[i];
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(static_cast<std::uint16_t>(40000 + (i & 1)));
            char text[40];
            std::snprintf(text, sizeof text, "::ffff:192.0.2.%d", 1 + i / 2); // two ports each
            inet_pton(AF_INET6, text, &a.sin6_addr);
        }
    }
    std::unique_ptr<RecordFile> record;
    std::unique_ptr<LiveContext> ctx;
    std::unique_ptr<PhoneRouter> router;
    std::unique_ptr<Receiver> receiver;
    std::unique_ptr<OutputMix> mix;
    std::vector<std::function<void()>> tasks;
    sockaddr_in6 senders[8]{};
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Rig rig; // a fresh receiver for every input, so that each one replays alike
    std::vector<float> buffer(StreamDatagram::maxSize / sizeof(float));
    auto* bytes = reinterpret_cast<unsigned char*>(buffer.data());
    std::vector<float> left(block), right(block);
    double arrival = 1000.0;
    int rendered = 0; // blocks so far, at most maxBlocks per input
    std::size_t at = 0;
    while (at < size) {
        const std::uint8_t c = data[at++];
        if (c < 0x80) {
            std::size_t length = (c & 1u) << 16;
            for (int i = 0; i < 2; ++i)
                length += static_cast<std::size_t>(at < size ? data[at++] : 0) << (8 - 8 * i);
            length = std::min({length, StreamDatagram::maxSize, size - at});
            std::memcpy(bytes, data + at, length);
            at += length;
            arrival += (c >> 6) != 0 ? 2.5 : 0.002;
            const sockaddr_in6& from = rig.senders[(c >> 3) & 7];
            rig.receiver->handle(bytes, static_cast<long>(length), arrival,
                                 reinterpret_cast<const sockaddr*>(&from), sizeof from);
            continue;
        }
        if ((c & 0x40) != 0) {
            std::vector<std::function<void()>> tasks;
            tasks.swap(rig.tasks);
            for (auto& task : tasks)
                task();
        }
        for (int b = 0; b <= (c & 0x3f) && rendered < maxBlocks; ++b, ++rendered) {
            rig.mix->render(left.data(), right.data(), block);
            for (std::int64_t i = 0; i < block; ++i)
                check(std::isfinite(left[i]) && std::isfinite(right[i]) &&
                      std::fabs(left[i]) <= mixLimit && std::fabs(right[i]) <= mixLimit);
            for (auto& s : rig.ctx->singers) {
                const float peak = s->chain.outPeak.exchange(0.0f);
                check(std::isfinite(peak) && peak <= 1.0f);
            }
        }
    }
    return 0;
}
