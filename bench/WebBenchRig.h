#pragma once

#include <benchmark/benchmark.h>

#include "support/Browser.h"
#include "support/LiveRig.h"

// The web benchmarks' first step: whether the test rig (root, its network
// namespace and JACK dummy server) is up and, for a row with browsers,
// Debian's Chromium is installed. When not, the row is skipped with the
// reason and this returns false.
inline bool webRigReady(benchmark::State& state, const testsupport::LiveRig& rig, bool browsers) {
    if (!rig.skipReason.empty() || !rig.failure.empty()) {
        state.SkipWithError((rig.skipReason + rig.failure).c_str());
        return false;
    }
    if (browsers && !testsupport::browserInstalled()) {
        state.SkipWithError("needs Debian's chromium and chromium-driver");
        return false;
    }
    return true;
}
