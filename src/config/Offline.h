#pragma once

#include <cstdint>

#include "config/RunSettings.h"

// Samples per call of the voice chain, as in a live render block.
constexpr std::int64_t offlineBlock = 64;

// Room left for the WAV file's header (RIFF, fmt, fact, PAD and the data
// header: 80 bytes as libsndfile writes it), with a margin, so that the limit
// below stays the same whatever chunks a later version adds.
constexpr std::int64_t offlineWavHeaderBytes = 4096;

// The longest recording the offline mode takes: the WAV file's 32-bit RIFF
// and data sizes must still hold the header and all samples.
constexpr std::int64_t maxOfflineSamples = (INT64_C(0xFFFFFFFF) - offlineWavHeaderBytes) / 4;

// The offline mode: reads the raw float recording settings.processIn, runs
// it through a voice chain with the default settings (and --gain as its
// volume), writes settings.processOut as a mono 32-bit float WAV file and
// prints one line about it. Returns the process status: 0 when the file was
// written, 1 when the input could not be read or the output not written.
// The output is only replaced by a complete, checked file: a failure leaves
// what was there before, and an output that is the input file is refused.
int runOffline(const RunSettings& settings);
