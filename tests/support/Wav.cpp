/*
 * Loads a sound file whole through libsndfile into interleaved floats, with its comment and
 * broadcast fields beside them. A file that does not open returns early with only the error set,
 * while a short read leaves ok true and shows in framesRead.
 */
#include "support/Wav.h"

#include <cstring>
#include <sndfile.h>

namespace testsupport {

std::vector<float> Wav::channel(int c) const {
    std::vector<float> x(static_cast<std::size_t>(frames));
    // With two channels, channel 1 takes samples 1, 3, 5 and so on; c must be below channels.
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = samples[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)];
    return x;
}

Wav readWav(const std::string& path) {
    Wav w;
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (f == nullptr) {
        w.error = sf_strerror(nullptr);
        return w;
    }
    w.ok = true;
    w.frames = info.frames;
    w.channels = info.channels;
    w.rate = info.samplerate;
    w.format = info.format;
    w.samples.resize(static_cast<std::size_t>(info.frames * info.channels));
    w.framesRead = sf_readf_float(f, w.samples.data(), info.frames);
    if (const char* c = sf_get_string(f, SF_STR_COMMENT))
        w.comment = c;
    SF_BROADCAST_INFO bext{};
    if (sf_command(f, SFC_GET_BROADCAST_INFO, &bext, sizeof bext) == SF_TRUE) {
        // A full field has no terminating zero, so strnlen bounds the copy.
        w.originator.assign(bext.originator, strnlen(bext.originator, sizeof bext.originator));
        w.originationDate.assign(bext.origination_date,
                                 strnlen(bext.origination_date, sizeof bext.origination_date));
        w.originationTime.assign(bext.origination_time,
                                 strnlen(bext.origination_time, sizeof bext.origination_time));
    }
    sf_close(f);
    return w;
}

} // namespace testsupport
