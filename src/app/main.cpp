/*
 * Runs live mode with default settings; its result becomes the exit status.
 */
#include <cstdio>

#include "app/Live.h"

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    RunSettings settings;
    LiveContext ctx(settings, nullptr);
    return runLive(ctx, argc, argv);
}
