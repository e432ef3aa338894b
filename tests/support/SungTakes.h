#pragma once

// Sung material from outside the project, for the feedback detector: sampled
// voices of the General MIDI soundfont in Debian (fluid-soundfont-gm),
// rendered with fluidsynth from MIDI files written here (held notes swelling
// by 24 dB, vibrato, slow two-semitone glides, quick runs, two voices at
// once), the sampled choirs of sonic-pi-samples and lmms-common, and a
// synthetic voice of our own (harmonics under moving formants, with jitter,
// vibrato and breath noise). Rendered into a temporary directory at run time
// and removed again; nothing rendered is kept in the tree.
//
// Each take is either "tuned" (what the detector's thresholds may be chosen
// on) or "measured" (only ever measured on), kept apart by take.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "phone/Source.h"

namespace testsupport {

struct SungTake {
    std::string name;
    bool tuned = false;
    std::vector<float> samples; // mono, at the asked rate, peak 0.3
};

// A type-0 standard MIDI file: 1000 ticks a quarter at 60 bpm, a tick a ms.
class MidiWriter {
  public:
    void at(double seconds, std::vector<std::uint8_t> bytes) {
        events.push_back(
            {static_cast<std::int64_t>(std::lround(seconds * 1000.0)), order++, std::move(bytes)});
    }
    void program(int ch, int prog) {
        at(0.0, {static_cast<std::uint8_t>(0xC0 | ch), static_cast<std::uint8_t>(prog)});
    }
    void note(int ch, double from, double to, int key, int velocity) {
        at(from, {static_cast<std::uint8_t>(0x90 | ch), static_cast<std::uint8_t>(key),
                  static_cast<std::uint8_t>(velocity)});
        at(to, {static_cast<std::uint8_t>(0x80 | ch), static_cast<std::uint8_t>(key), 0});
    }
    void expression(int ch, double t, int value) {
        at(t, {static_cast<std::uint8_t>(0xB0 | ch), 11,
               static_cast<std::uint8_t>(std::clamp(value, 0, 127))});
    }
    // semitones within the default range of +-2
    void bend(int ch, double t, double semitones) {
        const int v =
            std::clamp(8192 + static_cast<int>(std::lround(semitones / 2.0 * 8191.0)), 0, 16383);
        at(t, {static_cast<std::uint8_t>(0xE0 | ch), static_cast<std::uint8_t>(v & 0x7f),
               static_cast<std::uint8_t>(v >> 7)});
    }
    bool write(const std::string& path) {
        std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
            return a.tick != b.tick ? a.tick < b.tick : a.order < b.order;
        });
        std::vector<std::uint8_t> track = {0x00, 0xFF, 0x51, 0x03, 0x0F, 0x42, 0x40}; // 1 s/quarter
        std::int64_t now = 0;
        for (const Event& e : events) {
            vlq(track, static_cast<std::uint32_t>(e.tick - now));
            now = e.tick;
            track.insert(track.end(), e.bytes.begin(), e.bytes.end());
        }
        track.insert(track.end(), {0x00, 0xFF, 0x2F, 0x00});
        std::vector<std::uint8_t> file = {'M', 'T', 'h', 'd',  0,    0,   0,   6,   0,
                                          0,   0,   1,   0x03, 0xE8, 'M', 'T', 'r', 'k'};
        const auto n = static_cast<std::uint32_t>(track.size());
        file.insert(file.end(),
                    {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                     static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
        file.insert(file.end(), track.begin(), track.end());
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(file.data()),
                  static_cast<std::streamsize>(file.size()));
        return static_cast<bool>(out);
    }

  private:
    static void vlq(std::vector<std::uint8_t>& to, std::uint32_t v) {
        std::uint8_t b[5];
        int n = 0;
        b[n++] = v & 0x7f;
        while ((v >>= 7) != 0)
            b[n++] = static_cast<std::uint8_t>(0x80 | (v & 0x7f));
        while (n > 0)
            to.push_back(b[--n]);
    }
    struct Event {
        std::int64_t tick;
        int order;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Event> events;
    int order = 0;
};

// About 33 s of singing on GM program `lead` (and `second` for the second
// voice): swelling held notes with delayed vibrato, slow two-semitone glides
// up and back, runs of quick notes, and held notes in two voices.
inline void composeSong(MidiWriter& m, int lead, int second, int lowKey, unsigned seed) {
    std::mt19937 rng(seed);
    const auto uniform = [&](double a, double b) {
        return a + (b - a) * static_cast<double>(rng() % 100000) / 100000.0;
    };
    const int scale[] = {0, 2, 4, 5, 7, 9, 11, 12, 14, 16, 17, 19};
    const auto key = [&](int step) { return lowKey + scale[std::clamp(step, 0, 11)]; };
    m.program(0, lead);
    m.program(1, second);
    // A held note swelling from -24 dB (expression 32) to full over `swell`
    // seconds, vibrato of `depth` semitones at 5.5 Hz after 0.4 s.
    const auto held = [&](int ch, double t0, double len, int k, double swell, double depth) {
        m.expression(ch, t0, 32);
        m.note(ch, t0, t0 + len, k, 100);
        for (double t = 0.0; t <= swell; t += 0.02)
            m.expression(ch, t0 + t, 32 + static_cast<int>(std::lround(95.0 * t / swell)));
        const double rate = uniform(5.0, 6.0);
        for (double t = 0.4; t < len; t += 0.01) {
            const double grow = std::min(1.0, (t - 0.4) / 0.5);
            m.bend(ch, t0 + t, depth * grow * std::sin(2.0 * M_PI * rate * (t - 0.4)));
        }
        m.bend(ch, t0 + len, 0.0);
    };
    double t = 0.3;
    int kind = 0;
    while (t < 32.0) {
        switch (kind++ % 4) {
        case 0: { // swell
            const double len = uniform(1.4, 2.4);
            held(0, t, len, key(static_cast<int>(rng() % 9)), uniform(0.3, 1.2), uniform(0.1, 0.4));
            t += len + uniform(0.2, 0.5);
            break;
        }
        case 1: { // slow glide up two semitones and back
            const double len = uniform(2.0, 3.0);
            const int k = key(static_cast<int>(rng() % 9));
            m.expression(0, t, 100);
            m.note(0, t, t + len, k, 100);
            const double rise = uniform(0.5, 1.0);
            for (double s = 0.0; s <= len; s += 0.01) {
                double b = 0.0;
                if (s > 0.3 && s < 0.3 + rise)
                    b = 2.0 * (s - 0.3) / rise;
                else if (s >= 0.3 + rise && s < len - rise - 0.2)
                    b = 2.0;
                else if (s >= len - rise - 0.2 && s < len - 0.2)
                    b = 2.0 * (len - 0.2 - s) / rise;
                m.bend(0, t + s, b + 0.08 * std::sin(2.0 * M_PI * 5.3 * s));
            }
            m.bend(0, t + len, 0.0);
            t += len + uniform(0.2, 0.5);
            break;
        }
        case 2: { // a quick run
            int step = static_cast<int>(rng() % 4);
            const int n = 8 + static_cast<int>(rng() % 5);
            m.expression(0, t, 110);
            for (int i = 0; i < n; ++i) {
                const double len = uniform(0.09, 0.15);
                m.note(0, t, t + len * 0.95, key(step), 90 + static_cast<int>(rng() % 30));
                step += (i < n / 2) ? 1 : -1;
                t += len;
            }
            t += uniform(0.3, 0.6);
            break;
        }
        case 3: { // two voices: a third or a fifth apart, each swelling
            const double len = uniform(2.0, 3.0);
            const int step = static_cast<int>(rng() % 6);
            held(0, t, len, key(step + 2 + static_cast<int>(rng() % 3)), uniform(0.3, 1.2),
                 uniform(0.15, 0.35));
            held(1, t + uniform(0.0, 0.3), len, key(step), uniform(0.3, 1.2), uniform(0.1, 0.3));
            t += len + uniform(0.3, 0.6);
            break;
        }
        }
    }
}

// The synthetic voice: syllables of harmonics (a 1/h tilt) under three
// formants that glide from vowel to vowel, pitch with portamento, delayed
// vibrato and jitter, shimmer, and breath noise; pauses between phrases.
inline std::vector<float> syntheticVoice(double rate, double seconds, double lowHz,
                                         double formantScale, unsigned seed) {
    std::mt19937 rng(seed);
    const auto uniform = [&](double a, double b) {
        return a + (b - a) * static_cast<double>(rng() % 100000) / 100000.0;
    };
    struct Vowel {
        double f[3];
    };
    const Vowel vowels[] = {{{730, 1090, 2440}}, {{530, 1840, 2480}}, {{270, 2290, 3010}},
                            {{570, 840, 2410}},  {{300, 870, 2240}},  {{660, 1720, 2410}}};
    const double bw[3] = {80, 100, 140};
    const auto n = static_cast<std::size_t>(seconds * rate);
    std::vector<float> out(n, 0.0f);
    std::normal_distribution<double> gauss(0.0, 1.0);
    double phase = 0.0, pitch = lowHz, target = lowHz, jitter = 0.0;
    double f[3] = {500, 1500, 2500}, goal[3] = {500, 1500, 2500};
    double amp = 0.0, ampGoal = 0.0, noteAge = 0.0, vibDepth = 0.3, vibRate = 5.5;
    double nextEvent = 0.0;
    int syllablesLeft = 0;
    // Breath: white noise through a band-pass at the second formant.
    double n1 = 0.0, n2 = 0.0;
    std::vector<double> env(64, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        if (t >= nextEvent) {
            if (syllablesLeft == 0) { // a pause between phrases
                ampGoal = 0.0;
                syllablesLeft = 3 + static_cast<int>(rng() % 6);
                nextEvent = t + uniform(0.3, 0.8);
            } else {
                --syllablesLeft;
                const double semis = static_cast<double>(rng() % 13);
                target = lowHz * std::pow(2.0, semis / 12.0);
                const Vowel& v = vowels[rng() % 6];
                for (int k = 0; k < 3; ++k)
                    goal[k] = v.f[k] * formantScale;
                ampGoal = uniform(0.3, 1.0);
                noteAge = 0.0;
                vibDepth = uniform(0.0, 0.6);
                vibRate = uniform(4.8, 6.2);
                nextEvent = t + uniform(0.15, 1.6);
            }
        }
        noteAge += 1.0 / rate;
        // Portamento (about 60 ms), formant glides (about 80 ms), level.
        pitch += (target - pitch) * (1.0 - std::exp(-1.0 / (0.06 * rate)));
        for (int k = 0; k < 3; ++k)
            f[k] += (goal[k] - f[k]) * (1.0 - std::exp(-1.0 / (0.08 * rate)));
        amp += (ampGoal - amp) * (1.0 - std::exp(-1.0 / (0.05 * rate)));
        if (i % 48 == 0)
            jitter = 0.95 * jitter + 0.05 * gauss(rng) * 0.02;
        const double vib = noteAge > 0.3 ? vibDepth * std::min(1.0, (noteAge - 0.3) / 0.4) : 0.0;
        const double f0 =
            pitch * std::pow(2.0, (vib * std::sin(2.0 * M_PI * vibRate * t) + jitter) / 12.0);
        phase = std::fmod(phase + 2.0 * M_PI * f0 / rate, 2.0 * M_PI * 64.0);
        const int harmonics = std::min(64, static_cast<int>(5000.0 / f0));
        if (i % 32 == 0) {
            for (int h = 1; h <= harmonics; ++h) {
                const double fh = h * f0;
                double g = 1.0 / h;
                for (int k = 0; k < 3; ++k) {
                    const double r = fh / f[k];
                    g *= 1.0 /
                         std::sqrt((1.0 - r * r) * (1.0 - r * r) +
                                   (fh * bw[k] / (f[k] * f[k])) * (fh * bw[k] / (f[k] * f[k])));
                }
                env[static_cast<std::size_t>(h - 1)] = g;
            }
        }
        double x = 0.0;
        for (int h = 1; h <= harmonics; ++h)
            x += env[static_cast<std::size_t>(h - 1)] * std::sin(h * phase);
        const double shimmer = 1.0 + 0.05 * gauss(rng) * 0.2;
        // The breath band-pass (two-pole resonator at f[1]).
        const double r = std::exp(-M_PI * 400.0 / rate);
        const double c = 2.0 * r * std::cos(2.0 * M_PI * f[1] / rate);
        const double breath = gauss(rng) * (1.0 - r) + c * n1 - r * r * n2;
        n2 = n1;
        n1 = breath;
        out[i] = static_cast<float>(amp * (x * shimmer * 0.05 + breath * 0.6 * (0.3 + amp)));
    }
    return out;
}

inline void normalise(std::vector<float>& x, float peak) {
    float m = 0.0f;
    for (float v : x)
        m = std::max(m, std::fabs(v));
    if (m > 0.0f)
        for (float& v : x)
            v *= peak / m;
}

// All takes at `rate`. Empty, and `error` set, when the material cannot be
// made (fluidsynth, the soundfont or a sample package missing).
inline std::vector<SungTake> sungTakes(double rate, std::string& error) {
    namespace fs = std::filesystem;
    std::vector<SungTake> takes;
    const std::string soundfont = "/usr/share/sounds/sf2/FluidR3_GM.sf2";
    if (!fs::exists(soundfont)) {
        error = "no soundfont at " + soundfont + " (fluid-soundfont-gm; tools/setup.sh test)";
        return {};
    }
    char dirTemplate[] = "/tmp/tunvoy-sung-XXXXXX";
    if (mkdtemp(dirTemplate) == nullptr) {
        error = "cannot make a temporary directory";
        return {};
    }
    const std::string dir = dirTemplate;
    struct Song {
        const char* name;
        bool tuned;
        int lead, second, lowKey;
        unsigned seed;
    };
    // GM programs (1-based 53 and 54): Choir Aahs 52, Voice Oohs 53 zero-based.
    const Song songs[] = {{"gm-choir-aahs", true, 52, 52, 52, 1},
                          {"gm-voice-oohs", false, 53, 53, 55, 2},
                          {"gm-aahs-and-oohs", false, 52, 53, 48, 3}};
    for (const Song& s : songs) {
        MidiWriter m;
        composeSong(m, s.lead, s.second, s.lowKey, s.seed);
        const std::string mid = dir + "/" + s.name + ".mid", wav = dir + "/" + s.name + ".wav";
        if (!m.write(mid)) {
            error = "cannot write " + mid;
            break;
        }
        // Only paths made here go into the command.
        const std::string cmd = "fluidsynth -ni -q -R 0 -C 0 -g 0.8 -r " +
                                std::to_string(static_cast<int>(rate)) + " -T wav -F " + wav + " " +
                                soundfont + " " + mid + " >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) {
            error = "fluidsynth failed (is it installed? tools/setup.sh test)";
            break;
        }
        std::string e;
        auto src = Source::file(wav, rate, false, e);
        if (!src) {
            error = e;
            break;
        }
        SungTake take{s.name, s.tuned, {}};
        float block[4096];
        while (src->fill(block, 4096))
            take.samples.insert(take.samples.end(), block, block + 4096);
        takes.push_back(std::move(take));
    }
    fs::remove_all(dir);
    if (!error.empty())
        return {};
    struct Sample {
        const char* path;
        bool tuned;
    };
    const Sample samples[] = {{"/usr/share/sonic-pi/samples/ambi_choir.flac", true},
                              {"/usr/share/lmms/samples/stringsnpads/bell_choir01.ogg", false},
                              {"/usr/share/lmms/samples/stringsnpads/bell_choir02.ogg", false},
                              {"/usr/share/lmms/samples/stringsnpads/rave_choir01.ogg", false}};
    for (const Sample& s : samples) {
        std::string e;
        auto src = Source::file(s.path, rate, false, e);
        if (!src) {
            error = "cannot read " + std::string(s.path) + " (sonic-pi-samples, lmms-common): " + e;
            return {};
        }
        SungTake take{fs::path(s.path).stem().string(), s.tuned, {}};
        float block[4096];
        while (src->fill(block, 4096))
            take.samples.insert(take.samples.end(), block, block + 4096);
        takes.push_back(std::move(take));
    }
    takes.push_back({"synthetic-low", true, syntheticVoice(rate, 40.0, 110.0, 1.0, 11)});
    takes.push_back({"synthetic-high", false, syntheticVoice(rate, 40.0, 220.0, 1.17, 12)});
    for (SungTake& t : takes)
        normalise(t.samples, 0.3f);
    return takes;
}

} // namespace testsupport
