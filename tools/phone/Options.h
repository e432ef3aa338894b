#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/StreamDatagram.h"

// The simulator's command line.
struct Options {
    std::string host = "127.0.0.1";
    std::string port = "50505";
    std::uint64_t id = 1;
    double rate = StreamDatagram::streamRate;
    std::int64_t frames = 240;
    double seconds = 10.0;
    std::uint32_t position = 0;
    double toneHz = 440.0;
    double amplitude = 0.25;
    enum class Kind { tone, silence, phrase, file } kind = Kind::tone;
    std::string file;
    bool loop = false;
    double jitterMs = 0.0;
    double loss = 0.0, reorder = 0.0, duplicate = 0.0;
    std::uint32_t seed = 1;
    double driftPpm = 0.0; // the phone's sample clock against the nominal rate
    bool quiet = false;
    std::vector<std::string> loopbackPorts;
    // Room mode: what these JACK output ports play comes back into the
    // microphone through a delay, resonances and a loop gain, mixed with
    // the source.
    std::vector<std::string> roomPorts;
    double roomDelayMs = 10.0;       // speaker to microphone
    std::vector<double> roomPeaksHz; // resonances; none given: 2500 Hz
    double roomBoostDb = 10.0;       // each resonance's peak
    double roomQ = 4.0;
    double roomGainDb = -20.0;    // loop gain outside the resonances
    double roomFromSeconds = 0.0; // the loop stays open (source only) until then
    bool checkJack = false;
};

class Source;
// The source the options name (fails with its line when a file cannot be
// read).
Source sourceFor(const Options& o);

// Prints "tunvoy-phone: " and the message, and ends the process with status.
[[noreturn]] void fail(const std::string& message, int status = 2);

// Reads the command line. -h and --help print the usage text and exit with
// status 0; anything unknown prints it and exits with status 2; a bad value
// fails with its line.
Options parseOptions(int argc, char** argv);
