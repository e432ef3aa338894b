/*
 * Builds one singer for each slot at construction; when measuring is on, slot 0 alone gets the
 * shared Measurement and the others get null.
 */
#include "live/LiveContext.h"

LiveContext::LiveContext(const RunSettings& settings, RecordFile* record)
    : run(settings), recordFile(record), measurement(settings.sampleRate) {
    for (std::size_t slot = 0; slot < singerCount; ++slot) {
        Measurement* m = (run.measure && slot == 0) ? &measurement : nullptr;
        singers[slot] = std::make_unique<Singer>(static_cast<std::int64_t>(slot), run.sampleRate,
                                                 run.jitterMs, run.maxMs, m);
    }
}
