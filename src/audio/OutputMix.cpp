/*
 * Mixes the singers into a stereo pair, piece by piece. In each piece every singer is rendered in
 * turn into one shared voice buffer and added to a mono dry sum and a mono send; the reverb then
 * turns the send into two wet channels, the only difference between left and right.
 */
#include "audio/OutputMix.h"

#include <algorithm>

#include "audio/Singer.h"

OutputMix::OutputMix(std::vector<Singer*> singers_)
    : singers(std::move(singers_)), reverb(sampleRate), voice(std::make_unique<float[]>(maxBlock)),
      send(std::make_unique<float[]>(maxBlock)), wetLeft(std::make_unique<float[]>(maxBlock)),
      wetRight(std::make_unique<float[]>(maxBlock)) {}

void OutputMix::render(float* left, float* right, std::int64_t n, float* const* voices) {
    for (std::int64_t done = 0; done < n; done += maxBlock) {
        renderPiece(left + done, right + done, std::min(maxBlock, n - done), voices, done);
    }
}

void OutputMix::clear() {
    reverb.clear();
}

void OutputMix::renderPiece(float* left, float* right, std::int64_t n, float* const* voices,
                            std::int64_t offset) {
    float* v = voice.get();
    float* s = send.get();
    float* channels[1] = {v};
    // The dry sum builds up in left; right gets a copy before the wet part.
    std::fill(left, left + n, 0.0f);
    std::fill(s, s + n, 0.0f);
    for (std::size_t k = 0; k < singers.size(); ++k) {
        Singer* singer = singers[k];
        singer->render(n, channels, 1);
        // The voices pointers still point to the start of the whole request, unlike left and
        // right, so offset places this piece.
        if (voices != nullptr && voices[k] != nullptr) {
            std::copy(v, v + n, voices[k] + offset);
        }
        // Call this once per singer and piece: it moves the ramp's start to the target, so a
        // second call would return a flat ramp and lose the fade.
        const ReverbSend::Ramp ramp = singer->reverb.nextBlock();
        if (ramp.from == ramp.to) {
            const float wet = ramp.to;
            const float dry = 1.0f - wet;
            for (std::int64_t i = 0; i < n; ++i) {
                left[i] += dry * v[i];
                s[i] += wet * v[i];
            }
        } else {
            for (std::int64_t i = 0; i < n; ++i) {
                const float wet = ramp.at(i, n);
                left[i] += (1.0f - wet) * v[i];
                s[i] += wet * v[i];
            }
        }
    }
    std::copy(left, left + n, right);
    float* wetL = wetLeft.get();
    float* wetR = wetRight.get();
    // Runs even when the send is silent, so that an earlier tail can ring out.
    reverb.process(s, wetL, wetR, n);
    for (std::int64_t i = 0; i < n; ++i) {
        left[i] += wetL[i];
        right[i] += wetR[i];
    }
}
