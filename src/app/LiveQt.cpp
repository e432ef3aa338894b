/*
 * Prints that live mode is unavailable and returns 1, ignoring its arguments.
 */
#include <cstdio>

#include "app/Live.h"

int runLive(LiveContext&, int, char**) {
    std::printf("live mode is not built yet\n");
    return 1;
}
