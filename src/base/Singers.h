#pragma once

#include <cstddef>

// How many phones can sing at once: the singer slots, their JACK ports, the
// recording's voice channels and the overlay's cards all come in this number.
constexpr std::size_t singerCount = 6;
