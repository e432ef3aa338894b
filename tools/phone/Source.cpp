/*
 * Builds one of four kinds of mono signal and hands it out in blocks, keeping its place between
 * calls so that consecutive blocks join without a gap. The factories set only the fields their
 * kind uses; the one for files does all reading, mixing and resampling up front, so that filling a
 * block later touches memory only. Filling dispatches on the kind and advances the matching state:
 * a phase, a sample counter or a read index. Blocks must therefore be requested in stream order,
 * and nothing rewinds a source except the loop of a file.
 */
#include "Source.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <samplerate.h>
#include <sndfile.h>

namespace {

constexpr double twoPi = 6.283185307179586;

bool endsWith(const std::string& s, const std::string& tail) {
    // The size test must come first: the subtraction is unsigned and would wrap for a string
    // shorter than the tail. Case matters, so "a.RAW" does not match ".raw".
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

Source Source::tone(double hz, double amplitude, double rate) {
    Source s(Kind::tone);
    s.hz = hz;
    s.amplitude = amplitude;
    s.rate = rate;
    return s;
}

Source Source::silence() {
    return Source(Kind::silence);
}

Source Source::phrase(double amplitude, double rate) {
    Source s(Kind::phrase);
    s.amplitude = amplitude;
    s.rate = rate;
    return s;
}

std::optional<Source> Source::file(const std::string& path, double rate, bool loop,
                                   std::string& error) {
    std::vector<float> mono;
    // Stays equal to `rate` for headerless files, which carry no rate of their own, so they skip
    // the resampling below.
    double fileRate = rate;
    if (endsWith(path, ".f32") || endsWith(path, ".raw")) {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            error = "cannot read " + path;
            return std::nullopt;
        }
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        // Rounds down to whole floats: 10 bytes give 2 samples, and the last 2 bytes are dropped.
        mono.resize(bytes.size() / sizeof(float));
        std::copy_n(bytes.data(), mono.size() * sizeof(float),
                    reinterpret_cast<char*>(mono.data()));
    } else {
        SF_INFO info{};
        SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
        if (!f) {
            // With no handle to ask after a failed open, the null argument fetches the library's
            // most recent error.
            error = "cannot read " + path + ": " + sf_strerror(nullptr);
            return std::nullopt;
        }
        std::vector<float> frames(static_cast<std::size_t>(info.frames * info.channels));
        const sf_count_t got = sf_readf_float(f, frames.data(), info.frames);
        sf_close(f);
        // Sized by the frames actually read, which can be fewer than the header announced.
        mono.resize(static_cast<std::size_t>(got));
        for (sf_count_t i = 0; i < got; ++i) {
            float sum = 0.0f;
            for (int c = 0; c < info.channels; ++c)
                sum += frames[static_cast<std::size_t>(i * info.channels + c)];
            // Averaging instead of summing keeps the mix within the range of its channels: 0.8 and
            // 0.4 give 0.6.
            mono[static_cast<std::size_t>(i)] = sum / static_cast<float>(info.channels);
        }
        fileRate = info.samplerate;
    }
    if (fileRate != rate && !mono.empty()) {
        // The 16 spare samples leave room for rounding in the converter. One second at 44100 Hz
        // going to 48000 Hz gets 48016 slots, and the resize below cuts them to what was produced.
        std::vector<float> resampled(
            static_cast<std::size_t>(static_cast<double>(mono.size()) * rate / fileRate + 16));
        SRC_DATA convert{};
        convert.data_in = mono.data();
        convert.input_frames = static_cast<long>(mono.size());
        convert.data_out = resampled.data();
        convert.output_frames = static_cast<long>(resampled.size());
        convert.src_ratio = rate / fileRate;
        if (src_simple(&convert, SRC_SINC_MEDIUM_QUALITY, 1) != 0) {
            error = "cannot resample " + path;
            return std::nullopt;
        }
        resampled.resize(static_cast<std::size_t>(convert.output_frames_gen));
        mono = std::move(resampled);
    }
    Source s(Kind::samples);
    s.data = std::move(mono);
    s.loop = loop;
    s.path = path;
    s.rate = rate;
    return s;
}

bool Source::fill(float* out, std::int64_t n) {
    switch (kind) {
    case Kind::tone:
        for (std::int64_t i = 0; i < n; ++i) {
            out[i] = static_cast<float>(amplitude * std::sin(phase));
            // The phase outlives the call, so the next block continues the sine where this one
            // stopped. Wrapping keeps it small, which preserves precision in long runs.
            phase += twoPi * hz / rate;
            if (phase > twoPi)
                phase -= twoPi;
        }
        return true;
    case Kind::silence:
        std::fill(out, out + n, 0.0f);
        return true;
    case Kind::phrase:
        for (std::int64_t i = 0; i < n; ++i, ++t)
            out[i] = static_cast<float>(phraseSample(static_cast<double>(t) / rate));
        return true;
    case Kind::samples:
        break;
    }
    bool ended = false;
    for (std::int64_t i = 0; i < n; ++i) {
        // Wrapping is checked per sample, so a loop shorter than a block repeats within it. The
        // test for empty data keeps an empty looped file from being indexed; it yields silence and
        // counts as ended.
        if (next >= data.size() && loop && !data.empty())
            next = 0;
        if (next < data.size()) {
            out[i] = data[next++];
        } else {
            out[i] = 0.0f;
            // Set only when a sample had to be padded. With 960 samples and blocks of 480, the
            // first two calls return true and the third returns false with a block of zeros.
            ended = true;
        }
    }
    return !ended;
}

std::string Source::describe() const {
    char text[96];
    switch (kind) {
    case Kind::tone:
        std::snprintf(text, sizeof text, "tone %g Hz at amplitude %g", hz, amplitude);
        return text;
    case Kind::silence:
        return "silence";
    case Kind::phrase:
        return "test phrase";
    case Kind::samples:
        break;
    }
    return path + (loop ? " (looped)" : "");
}

// A 3.2 s phrase, repeated: five syllables of 0.25 s with short breaks, then
// a rest. Each syllable glides in pitch; its harmonics are weighted by two
// formant bumps that differ from vowel to vowel.
double Source::phraseSample(double seconds) {
    const double local = std::fmod(seconds, 3.2);
    // Slots are 0.32 s long, with sound in the first 0.25 s. At 3.9 s, `local` is 0.7, which is
    // 0.06 s into syllable 2.
    const int syllable = static_cast<int>(local / 0.32);
    const double inSyllable = local - syllable * 0.32;
    if (syllable >= 5 || inSyllable > 0.25)
        return 0.0;
    static const double f1[5] = {700, 400, 300, 600, 500};
    static const double f2[5] = {1200, 2000, 2300, 1000, 1600};
    // The glide follows total time, not `local`, so its 2 s cycle drifts against the phrase and
    // successive repetitions differ in pitch. The result lies between 110 and 270 Hz.
    const double f0 = 150.0 + 40.0 * std::sin(twoPi * 0.5 * seconds) + 20.0 * syllable;
    phase += twoPi * f0 / rate;
    // Removing whole turns leaves every harmonic unchanged, since h times a whole number of turns
    // is still whole.
    if (phase > twoPi * 1000.0)
        phase -= twoPi * 1000.0;
    double x = 0.0;
    // Stops below 4 kHz: at 150 Hz the last harmonic is the 26th, at 3900 Hz.
    for (int h = 1; h * f0 < 4000.0; ++h) {
        const double f = h * f0;
        const double w = 1.0 / (1.0 + std::pow((f - f1[syllable]) / 150.0, 2)) +
                         0.5 / (1.0 + std::pow((f - f2[syllable]) / 250.0, 2)) + 0.02;
        x += w * std::sin(h * phase) / h;
    }
    // Ramps of 20 ms up and 40 ms down bring each syllable to zero at its edges, avoiding clicks.
    const double attack = std::min(1.0, inSyllable / 0.02);
    const double release = std::min(1.0, (0.25 - inSyllable) / 0.04);
    return amplitude * 0.6 * x * attack * release;
}
