#pragma once

#include <optional>

#include "config/RunSettings.h"

// The usage text, twelve lines joined by line feeds and ending in a line feed.
// Printed as one message for any argument that is not an option.
extern const char usageText[];

// What the command line asks for: the run settings, or the usage text and
// the process status to end with.
struct ParseResult {
    RunSettings settings;
    std::optional<int> usageStatus; // set: print usageText and exit with it (0 or 2)
};

// Reads the arguments after the program name front to back, starting from
// the defaults in RunSettings. Pure: prints nothing and touches no global
// state, so it can be called from any thread.
ParseResult parseCommandLine(int argc, const char* const* argv);

// Number syntax of the option values; nullopt when the text does not parse.
// Floats: the whole text is one number as strtod reads it in the POSIX
// locale (decimal or hexadecimal, "inf", "nan"), with no leading white space
// and nothing after it.
std::optional<float> parseFloatValue(const char* text);
std::optional<double> parseDoubleValue(const char* text);
// Frames: optional sign and ASCII digits, 0 to 4294967295; a minus sign only
// on a zero.
std::optional<std::uint32_t> parseFramesValue(const char* text);
