#include "config/CommandLine.h"

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <string_view>

const char usageText[] =
    "usage: TunvoyReceiver [--gain dB] [--jitter ms] [--max ms] [--buffer frames] [--measure] "
    "[--no-vo] [--record file.f32] [--record-session folder] [--headless] [--web-port port] "
    "[--mics] [--process in.f32 out.wav]\n"
    "  --gain     voice volume in dB (default: the app's saved setting, +12)\n"
    "  --jitter   fixed jitter buffer in ms (default: adaptive)\n"
    "  --max      ceiling for the adaptive jitter buffer in ms, default 25\n"
    "  --buffer   output I/O buffer in frames, default 64\n"
    "  --headless no window: log stats to stdout\n"
    "  --web-port HTTPS port of the page for phones without the app, default 50506 (0 = off)\n"
    "  --mics     offer each singer as a microphone to other programs (karaoke games)\n"
    "  --process  run a recording through the voice chain offline and write a WAV\n"
    "  --record   append the raw phone stream (Float32 mono 48 kHz) to a file\n"
    "  --record-session folder: record the mix and every singer to a new file there\n"
    "  --no-vo    don't keep phones' Wi-Fi in low-latency mode (voice priority and replies; "
    "for A/B tests)\n"
    "  --measure  play a click every second and report click\u2192phone\u2192speaker latency\n";

namespace {

// The POSIX locale, created once, so that numbers read the same whatever
// locale the user runs in (a decimal comma would otherwise change them).
locale_t posixLocale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t{});
    return locale;
}

bool startsWithSpace(const char* text) {
    return std::strchr(" \t\n\v\f\r", text[0]) != nullptr;
}

// Runs convert (strtod_l or strtof_l) over the whole text; nullopt when the
// text is empty, starts with white space, holds no number or has anything
// after it.
template <typename T, typename Convert>
std::optional<T> parseWhole(const char* text, Convert convert) {
    if (text[0] == '\0' || startsWithSpace(text))
        return std::nullopt;
    char* end = nullptr;
    T value = convert(text, &end, posixLocale());
    if (end == text || *end != '\0')
        return std::nullopt;
    return value;
}

// True when ms converts to a whole sample count (truncated toward zero) that
// fits a signed 64-bit integer, as the jitter buffers need.
bool fitsSampleCount(double ms, double sampleRate) {
    if (!std::isfinite(ms))
        return false;
    double samples = std::trunc(ms * sampleRate / 1000.0);
    return samples >= -0x1p63 && samples < 0x1p63;
}

} // namespace

std::optional<float> parseFloatValue(const char* text) {
    return parseWhole<float>(text, strtof_l);
}

std::optional<double> parseDoubleValue(const char* text) {
    return parseWhole<double>(text, strtod_l);
}

std::optional<std::uint32_t> parseFramesValue(const char* text) {
    const char* c = text;
    bool negative = false;
    if (*c == '+' || *c == '-')
        negative = *c++ == '-';
    if (*c == '\0')
        return std::nullopt;
    std::uint64_t value = 0;
    for (; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(*c - '0');
        if (value > UINT32_MAX)
            return std::nullopt;
    }
    if (negative && value != 0)
        return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

ParseResult parseCommandLine(int argc, const char* const* argv) {
    ParseResult result;
    RunSettings& s = result.settings;
    int i = 1;
    // The next argument as an option's value; a missing value is empty text,
    // which no number rule accepts.
    auto value = [&]() -> const char* { return i < argc ? argv[i++] : ""; };
    auto hasValue = [&] { return i < argc; };

    while (i < argc) {
        std::string_view arg = argv[i++];
        if (arg == "--gain") {
            // An infinite or NaN volume would silence the singer: such a
            // value counts as one that does not parse.
            s.gainDb = parseFloatValue(value());
            if (s.gainDb && !std::isfinite(*s.gainDb))
                s.gainDb.reset();
        } else if (arg == "--jitter") {
            std::optional<double> ms = parseDoubleValue(value());
            if (ms && !fitsSampleCount(*ms, s.sampleRate)) {
                result.usageStatus = 2;
                return result;
            }
            s.jitterMs = ms.value_or(0.0);
        } else if (arg == "--max") {
            // A negative ceiling would make a negative queue target.
            std::optional<double> ms = parseDoubleValue(value());
            if (ms && (!fitsSampleCount(*ms, s.sampleRate) || *ms < 0.0)) {
                result.usageStatus = 2;
                return result;
            }
            s.maxMs = ms.value_or(s.maxMs);
        } else if (arg == "--buffer") {
            s.bufferFrames = parseFramesValue(value()).value_or(s.bufferFrames);
        } else if (arg == "--measure") {
            s.measure = true;
        } else if (arg == "--no-vo") {
            s.lowLatencyWifi = false;
        } else if (arg == "--record") {
            s.recordPath.reset();
            if (hasValue())
                s.recordPath = value();
        } else if (arg == "--record-session") {
            s.recordSessionFolder.reset();
            if (hasValue())
                s.recordSessionFolder = value();
        } else if (arg == "--process") {
            s.processIn.reset();
            s.processOut.reset();
            if (hasValue())
                s.processIn = value();
            if (hasValue())
                s.processOut = value();
        } else if (arg == "--headless") {
            s.headless = true;
        } else if (arg == "--web-port") {
            // The digits rule of --buffer, up to the largest TCP port; a
            // value that does not parse keeps the port.
            const std::optional<std::uint32_t> port = parseFramesValue(value());
            if (port && *port <= 65535)
                s.webPort = static_cast<std::uint16_t>(*port);
        } else if (arg == "--mics") {
            s.mics = true;
        } else {
            result.usageStatus = (arg == "-h" || arg == "--help") ? 0 : 2;
            return result;
        }
    }
    return result;
}
