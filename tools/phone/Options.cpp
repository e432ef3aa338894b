/*
 * Turns the command line into an Options value and builds the sound source it names.
 * parseOptions() starts from the defaults in the struct, applies the arguments from left to right,
 * and checks combinations once all are read. Numbers pass through number(), and errors end the
 * process through fail(), so a caller only ever receives a completed Options. sourceFor() comes
 * later, because the rate it hands to the source may still change after parsing.
 */
#include "Options.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Source.h"
#include "net/StreamDatagram.h"

// The message goes to standard output, like the simulator's other lines. std::exit does not unwind
// the stack, so destructors of the callers' local objects do not run.
void fail(const std::string& message, int status) {
    std::printf("tunvoy-phone: %s\n", message.c_str());
    std::exit(status);
}

namespace {

// Samples in the largest UDP datagram over IPv4 (65507 bytes).
constexpr long long maxFrames = (65507 - static_cast<long long>(StreamDatagram::headerSize)) / 4;

// The defaults quoted here are plain text and must be kept in step with the initialisers in
// Options and with the 2500 Hz set at the end of parseOptions().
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
    "  --room PORT       room mode: what this JACK output port plays comes back into\n"
    "                    the microphone through the room below, mixed with the\n"
    "                    source (repeatable; the ports are mixed), paced by JACK\n"
    "  --room-delay MS   speaker to microphone delay (default 10)\n"
    "  --room-peak HZ    a resonance of the room (repeatable; default 2500)\n"
    "  --room-boost DB   each resonance's peak gain (default 10)\n"
    "  --room-q Q        each resonance's Q (default 4)\n"
    "  --room-gain DB    the loop gain outside the resonances (default -20)\n"
    "  --room-from S     the loop closes S seconds into the stream (default 0)\n"
    "  --check-jack      exit 0 if a JACK server is running, 1 if not (starts none)\n";

// Accepts the text only if all of it is one finite number. Callers that need an integer cast the
// result, which cuts off the fraction: 240.7 frames become 240.
double number(const char* text, const char* option) {
    char* end = nullptr;
    // strtod sets errno on a range error but never clears it, so a value left by an earlier call
    // would reject a good number.
    errno = 0;
    const double v = std::strtod(text, &end);
    // Empty text needs its own test, since end then points at the terminator as it does after a
    // full parse. A trailing letter as in 12x is caught by *end, and nan or inf, which strtod
    // accepts, by isfinite.
    if (!*text || *end || errno || !std::isfinite(v))
        fail(std::string("bad value for ") + option + ": " + text);
    return v;
}

} // namespace

Options parseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Each call moves i on to the argument it returns, so a branch must call it exactly once.
        // The argument is taken whatever it looks like: after --host, the word --port would become
        // the host.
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
            // Parsed as an integer rather than by number(), because a double cannot hold every
            // 64-bit identifier exactly. Base 16 reads 1f as 31 and also accepts a leading 0x.
            o.id = std::strtoull(v, &end, 16);
            if (!*v || *end || errno)
                fail(std::string("bad value for --id: ") + v);
        } else if (a == "--rate") {
            // loopback() replaces this in its own copy with the sample rate of the JACK server.
            o.rate = number(value(), "--rate");
        } else if (a == "--frames") {
            o.frames = static_cast<std::int64_t>(number(value(), "--frames"));
            // The largest datagram IPv4 carries is 65507 bytes; a larger one
            // is never sent, whatever the receiver could read.
            if (o.frames < 0 || o.frames > maxFrames)
                fail("--frames must be 0 to " + std::to_string(maxFrames));
        } else if (a == "--seconds") {
            // loopback() treats zero and negative values alike as no end time.
            o.seconds = number(value(), "--seconds");
        } else if (a == "--position") {
            o.position = static_cast<std::uint32_t>(number(value(), "--position"));
        } else if (a == "--tone") {
            // The options that choose a source overwrite each other, so the last one on the
            // command line wins.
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
            // Exactly 0 makes loopback() copy samples straight from JACK; any other value switches
            // it to interpolated reading on the phone's own schedule.
            o.driftPpm = number(value(), "--drift");
        } else if (a == "--seed") {
            o.seed = static_cast<std::uint32_t>(number(value(), "--seed"));
        } else if (a == "--quiet") {
            o.quiet = true;
        } else if (a == "--loopback") {
            o.loopbackPorts.push_back(value());
        } else if (a == "--room") {
            o.roomPorts.push_back(value());
        } else if (a == "--room-delay") {
            // The delay sets the length of the room's delay line, 480 samples for 10 ms at 48000
            // Hz, so a negative value must not get through and the upper limit bounds its memory.
            o.roomDelayMs = number(value(), "--room-delay");
            if (o.roomDelayMs < 0.0 || o.roomDelayMs > 1000.0)
                fail("--room-delay must be 0 to 1000 ms");
        } else if (a == "--room-peak") {
            const double hz = number(value(), "--room-peak");
            if (hz <= 0.0 || hz >= 20000.0)
                fail("--room-peak must be above 0 and below 20000 Hz");
            o.roomPeaksHz.push_back(hz);
        } else if (a == "--room-boost") {
            o.roomBoostDb = number(value(), "--room-boost");
        } else if (a == "--room-q") {
            // The filter design divides by Q, so zero has to be refused here.
            o.roomQ = number(value(), "--room-q");
            if (o.roomQ <= 0.0)
                fail("--room-q must be above 0");
        } else if (a == "--room-gain") {
            o.roomGainDb = number(value(), "--room-gain");
        } else if (a == "--room-from") {
            o.roomFromSeconds = number(value(), "--room-from");
        } else if (a == "--check-jack") {
            o.checkJack = true;
        } else if (a == "-h" || a == "--help") {
            // Takes effect as soon as it is reached, so a bad value earlier on the line fails
            // first and later arguments are not looked at.
            std::fputs(usage, stdout);
            std::exit(0);
        } else {
            std::fputs(usage, stdout);
            std::exit(2);
        }
    }
    // loopback() uses only the room ports when there are any, so the loopback ports would be
    // silently ignored. The check waits until here because the two options can come in either
    // order.
    if (!o.roomPorts.empty() && !o.loopbackPorts.empty())
        fail("--room and --loopback do not go together");
    // Added after the loop rather than as an initial value, so that peaks given by the user
    // replace the default instead of joining it.
    if (o.roomPeaksHz.empty())
        o.roomPeaksHz.push_back(2500.0);
    return o;
}

// The tone and the phrase are made for o.rate, so the rate must be final before this call;
// loopback() sets it from JACK first.
Source sourceFor(const Options& o) {
    switch (o.kind) {
    case Options::Kind::silence:
        return Source::silence();
    case Options::Kind::phrase:
        return Source::phrase(o.amplitude, o.rate);
    case Options::Kind::file: {
        std::string error;
        std::optional<Source> s = Source::file(o.file, o.rate, o.loop, error);
        if (!s)
            fail(error, 1);
        // Dereferencing the optional gives an lvalue, which would be copied on return without the
        // move.
        return std::move(*s);
    }
    // Tone leaves the switch for the return below it, which also gives the function a result on
    // the path after the switch.
    case Options::Kind::tone:
        break;
    }
    return Source::tone(o.toneHz, o.amplitude, o.rate);
}
