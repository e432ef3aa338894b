#pragma once

#include <cstdint>

// The most frames that any stage of the audio thread (singer, mix, reverb,
// resampler output) handles in one piece; longer requests are served in
// pieces of this size, so every scratch buffer has this many frames.
inline constexpr std::int64_t maxBlockFrames = 4096;
