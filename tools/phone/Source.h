#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Where a simulated phone's audio comes from: a tone, silence, a voice-like
// test phrase or the samples of a file, generated block by block in stream
// order.
class Source {
  public:
    static Source tone(double hz, double amplitude, double rate);
    static Source silence();
    // Syllables of a pitched, formant-shaped buzz with pauses between words,
    // roughly at the level and rhythm of a voice singing close to a phone.
    static Source phrase(double amplitude, double rate);
    // A WAV (anything libsndfile reads, mixed to mono) or, for a name ending
    // in .f32 or .raw, headerless little-endian 32-bit floats at `rate`.
    // Resampled to `rate` when the file has another. None and `error` set
    // when the file cannot be read.
    static std::optional<Source> file(const std::string& path, double rate, bool loop,
                                      std::string& error);

    // Fills n samples; returns false once the source has ended (a file that
    // is not looped, after its last sample).
    bool fill(float* out, std::int64_t n);
    std::string describe() const;

  private:
    enum class Kind { tone, silence, phrase, samples };
    explicit Source(Kind k) : kind(k) {}
    double phraseSample(double seconds);

    Kind kind;
    double hz = 0.0, amplitude = 0.0, rate = 48000.0;
    double phase = 0.0;
    std::int64_t t = 0;
    std::vector<float> data;
    bool loop = false;
    std::string path;
    std::size_t next = 0;
};
