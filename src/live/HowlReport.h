#pragma once

#include <string>
#include <vector>

#include "live/LiveContext.h"

// The feedback events of every singer's voice chain, as lines for standard
// output: "singer N: feedback at F Hz notched" for each new notch (N the slot,
// F rounded to 10 Hz) and a line for each step down of a singer's gain (and
// one for events that a full ring dropped).
// Main thread: takes the events from the chains' rings (the audio thread
// never prints).
std::vector<std::string> takeHowlReport(LiveContext& ctx);
