#pragma once

// A WAV file read back whole (with libsndfile): what the receiver's offline
// mode and session recordings wrote, as the tests check it.

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct Wav {
    bool ok = false; // the file opened; when not, `error` says why
    std::string error;
    std::int64_t frames = 0;     // as the header counts them
    std::int64_t framesRead = 0; // of those, the ones that could be read
    int channels = 0;
    int rate = 0;               // frames per second
    int format = 0;             // libsndfile's SF_FORMAT_* word: container | subtype
    std::vector<float> samples; // frames * channels, interleaved; 0 past framesRead
    std::string comment;        // the comment string, empty without one
    // The broadcast extension's originator and the start's date
    // ("YYYY-MM-DD") and time ("HH:MM:SS"); empty without a bext chunk.
    std::string originator, originationDate, originationTime;

    // Channel c's samples, frame by frame.
    std::vector<float> channel(int c) const;
};

// Reads the whole file at `path`.
Wav readWav(const std::string& path);

} // namespace testsupport
