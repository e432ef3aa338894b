#include "audio/ReverbSend.h"

#include <algorithm>

ReverbSend::Ramp ReverbSend::nextBlock() {
    const float percent = target.load(std::memory_order_relaxed);
    // The comparison form also maps NaN to 0.
    const float wet = percent > 0.0f ? std::min(percent, 100.0f) / 100.0f : 0.0f;
    const float from = current < 0.0f ? wet : current;
    current = wet;
    return Ramp{from, wet};
}
