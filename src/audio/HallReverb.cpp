#include "audio/HallReverb.h"

#include <algorithm>
#include <cmath>

#include "audio/Block.h"

// The faust class is generated without a user interface or metadata; these
// stand-ins satisfy the two methods that mention them and are never called.
struct Meta {
    void declare(const char*, const char*) {}
};
struct UI {
    void openVerticalBox(const char*) {}
    void closeBox() {}
};
struct HallReverbBase {};

#include "HallReverbDsp.h"

namespace {
// Peak below which a reverb tail counts as gone: -160 dBFS, far below any
// converter's noise floor.
constexpr float tailFloor = 1e-8f;
// The faust code takes int counts; pieces of this size keep them small.
constexpr std::int64_t piece = maxBlockFrames;

bool silent(const float* x, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) {
        if (x[i] != 0.0f) {
            return false;
        }
    }
    return true;
}

float peak(const float* a, const float* b, std::int64_t n) {
    float p = 0.0f;
    for (std::int64_t i = 0; i < n; ++i) {
        p = std::max(p, std::max(std::fabs(a[i]), std::fabs(b[i])));
    }
    return p;
}
} // namespace

struct HallReverb::Dsp {
    HallReverbDsp unit;
};

HallReverb::HallReverb(int sampleRate) : dsp(std::make_unique<Dsp>()) {
    dsp->unit.init(sampleRate);
}

HallReverb::~HallReverb() = default;

void HallReverb::clear() {
    dsp->unit.instanceClear();
    quiet = settleSamples;
}

void HallReverb::process(const float* in, float* outL, float* outR, std::int64_t n) {
    for (std::int64_t done = 0; done < n; done += piece) {
        const std::int64_t m = std::min(piece, n - done);
        const float* x = in + done;
        float* l = outL + done;
        float* r = outR + done;
        const bool silentIn = silent(x, m);
        if (quiet >= settleSamples && silentIn) {
            std::fill(l, l + m, 0.0f);
            std::fill(r, r + m, 0.0f);
            continue;
        }
        // Both inputs carry the same mono send; faust only reads them.
        float* inputs[2] = {const_cast<float*>(x), const_cast<float*>(x)};
        float* outputs[2] = {l, r};
        dsp->unit.compute(static_cast<int>(m), inputs, outputs);
        // Silent output alone does not mean the tail is gone: right after a
        // sound, the output stays silent until the sound has come through
        // the pre-delay. Stopping then would keep it in the delay lines and
        // play it back with whatever sound comes next.
        quiet = silentIn && peak(l, r, m) < tailFloor ? quiet + m : 0;
    }
}
