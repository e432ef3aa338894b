#include "Options.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "net/StreamDatagram.h"

void fail(const std::string& message, int status) {
    std::printf("tunvoy-phone: %s\n", message.c_str());
    std::exit(status);
}

namespace {

// Samples in the largest UDP datagram over IPv4 (65507 bytes).
constexpr long long maxFrames = (65507 - static_cast<long long>(StreamDatagram::headerSize)) / 4;

const char usage[] =
    "usage: tunvoy-phone [options]\n"
    "  --host H          receiver address (default 127.0.0.1)\n"
    "  --port P          receiver UDP port (default 50505)\n"
    "  --id HEX          phone identifier in hexadecimal (default 1)\n"
    "  --rate HZ         sample rate in the packet header (default 48000)\n"
    "  --frames N        samples per packet (default 240)\n"
    "  --seconds S       stream for S seconds (default 10; 0 = until killed)\n"
    "  --position N      stream position of the first packet (default 0)\n"
    "  --tone HZ         a sine tone (the default source, 440 Hz)\n"
    "  --amplitude A     peak of the tone or phrase (default 0.25)\n"
    "  --silence         stream zeros\n"
    "  --phrase          stream a voice-like test phrase\n"
    "  --file PATH       stream a WAV file, or raw float32 mono for .f32/.raw\n"
    "  --loop            repeat the file instead of ending with it\n"
    "  --jitter MS       delay each packet by a random 0..MS ms (reorders when large);\n"
    "                    the faults apply in loopback mode too\n"
    "  --loss P          drop this fraction of the packets\n"
    "  --reorder P       send this fraction of the packets after the next one\n"
    "  --duplicate P     send this fraction of the packets twice\n"
    "  --seed N          seed of the fault generator (default 1)\n"
    "  --drift PPM       the phone's sample clock runs PPM parts per million fast\n"
    "                    (slow when negative), also in loopback mode\n"
    "  --quiet           no line per reply, only the summary\n"
    "  --loopback PORT   JACK loopback: stream what this JACK output port plays\n"
    "                    (repeatable; the ports are mixed), paced by JACK\n"
    "  --check-jack      exit 0 if a JACK server is running, 1 if not (starts none)\n";

double number(const char* text, const char* option) {
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text, &end);
    if (!*text || *end || errno || !std::isfinite(v))
        fail(std::string("bad value for ") + option + ": " + text);
    return v;
}

} // namespace

Options parseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc)
                fail("missing value for " + a);
            return argv[++i];
        };
        if (a == "--host") {
            o.host = value();
        } else if (a == "--port") {
            o.port = value();
        } else if (a == "--id") {
            const char* v = value();
            char* end = nullptr;
            errno = 0;
            o.id = std::strtoull(v, &end, 16);
            if (!*v || *end || errno)
                fail(std::string("bad value for --id: ") + v);
        } else if (a == "--rate") {
            o.rate = number(value(), "--rate");
        } else if (a == "--frames") {
            o.frames = static_cast<std::int64_t>(number(value(), "--frames"));
            // The largest datagram IPv4 carries is 65507 bytes; a larger one
            // is never sent, whatever the receiver could read.
            if (o.frames < 0 || o.frames > maxFrames)
                fail("--frames must be 0 to " + std::to_string(maxFrames));
        } else if (a == "--seconds") {
            o.seconds = number(value(), "--seconds");
        } else if (a == "--position") {
            o.position = static_cast<std::uint32_t>(number(value(), "--position"));
        } else if (a == "--tone") {
            o.kind = Options::Kind::tone;
            o.toneHz = number(value(), "--tone");
        } else if (a == "--amplitude") {
            o.amplitude = number(value(), "--amplitude");
        } else if (a == "--silence") {
            o.kind = Options::Kind::silence;
        } else if (a == "--phrase") {
            o.kind = Options::Kind::phrase;
        } else if (a == "--file") {
            o.kind = Options::Kind::file;
            o.file = value();
        } else if (a == "--loop") {
            o.loop = true;
        } else if (a == "--jitter") {
            o.jitterMs = number(value(), "--jitter");
        } else if (a == "--loss") {
            o.loss = number(value(), "--loss");
        } else if (a == "--reorder") {
            o.reorder = number(value(), "--reorder");
        } else if (a == "--duplicate") {
            o.duplicate = number(value(), "--duplicate");
        } else if (a == "--drift") {
            o.driftPpm = number(value(), "--drift");
        } else if (a == "--seed") {
            o.seed = static_cast<std::uint32_t>(number(value(), "--seed"));
        } else if (a == "--quiet") {
            o.quiet = true;
        } else if (a == "--loopback") {
            o.loopbackPorts.push_back(value());
        } else if (a == "--check-jack") {
            o.checkJack = true;
        } else if (a == "-h" || a == "--help") {
            std::fputs(usage, stdout);
            std::exit(0);
        } else {
            std::fputs(usage, stdout);
            std::exit(2);
        }
    }
    return o;
}
