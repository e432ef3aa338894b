#pragma once

#include "live/LiveContext.h"

// The live start-up: receiver thread, audio engine, output and listening
// lines, advertisement, statistics timer, then the headless run loop or the
// windowed application. Returns the process status (normally never returns).
int runLive(LiveContext& ctx, int argc, char** argv);
