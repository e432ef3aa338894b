// The engine's real-time side: the JACK process callback, the resampler's
// pull of the 48 kHz mix, and the reader's rate for the drift followers.
// Everything here runs on the audio thread; the client's life (open, watch,
// reopen, ports, devices) is in Engine.cpp.

#include "audio/Engine.h"

#include <algorithm>

#include <samplerate.h>

#include "audio/Denormals.h"
#include "audio/Singer.h"
#include "base/VoiceRings.h"
#include "recording/SessionRecorder.h"

int Engine::process(jack_nframes_t frames, void* self) {
    return static_cast<Engine*>(self)->cycle(frames);
}

int Engine::cycle(jack_nframes_t frames) {
    flushDenormals();
    publishReaderRate(frames);
    auto* left = static_cast<float*>(jack_port_get_buffer(outL, frames));
    auto* right = static_cast<float*>(jack_port_get_buffer(outR, frames));
    float* voices[singerCount];
    for (std::size_t i = 0; i < singerCount; ++i) {
        voices[i] = static_cast<float*>(jack_port_get_buffer(voicePorts[i], frames));
    }
    const auto n = static_cast<std::int64_t>(frames);
    Converter* conv = converter.load(std::memory_order_acquire);
    if (conv == nullptr) {
        mix.render(left, right, n, voices);
        if (recorder != nullptr) {
            recorder->capture(left, right, voices, n);
        }
        if (voiceRings != nullptr) {
            voiceRings->write(voices, n);
        }
        cycles.fetch_add(1, std::memory_order_release);
        return 0;
    }
    float* inter = resampled.get();
    for (std::int64_t done = 0; done < n;) {
        const std::int64_t want = std::min(resampledFrames, n - done);
        long got = src_callback_read(conv->state, conv->ratio, want, inter);
        got = std::clamp<long>(got, 0, want);
        for (long i = 0; i < got; ++i) {
            const float* frame = inter + convertedChannels * i;
            left[done + i] = frame[0];
            right[done + i] = frame[1];
            for (std::size_t v = 0; v < singerCount; ++v) {
                voices[v][done + i] = frame[2 + v];
            }
        }
        if (got < want) {
            std::fill(left + done + got, left + n, 0.0f);
            std::fill(right + done + got, right + n, 0.0f);
            for (std::size_t v = 0; v < singerCount; ++v) {
                std::fill(voices[v] + done + got, voices[v] + n, 0.0f);
            }
            break;
        }
        done += want;
    }
    cycles.fetch_add(1, std::memory_order_release);
    return 0;
}

void Engine::publishReaderRate(jack_nframes_t frames) {
    jack_nframes_t frameTime = 0;
    jack_time_t now = 0, next = 0;
    float periodUsecs = 0.0f;
    const jack_nframes_t rate = jack_get_sample_rate(client);
    if (jack_get_cycle_times(client, &frameTime, &now, &next, &periodUsecs) != 0 ||
        periodUsecs <= 0.0f || rate == 0) {
        return;
    }
    // Frames per second of the system clock against the nominal rate. The
    // mix runs at 48 kHz of the card's clock, resampled or not, so the same
    // ratio holds for it. A period far off (the filter settling after a
    // start or an xrun) is left out.
    const double ratio = static_cast<double>(frames) * 1e6 /
                         (static_cast<double>(periodUsecs) * static_cast<double>(rate));
    if (ratio < 0.99 || ratio > 1.01) {
        return;
    }
    for (Singer* singer : singers) {
        singer->follower.readerRate.store(ratio, std::memory_order_relaxed);
    }
}

long Engine::pull(void* self, float** data) {
    auto* engine = static_cast<Engine*>(self);
    float* l = engine->chunkL.get();
    float* r = engine->chunkR.get();
    float* planar = engine->chunkVoices.get();
    float* voices[singerCount];
    for (std::size_t v = 0; v < singerCount; ++v) {
        voices[v] = planar + v * chunkFrames;
    }
    engine->mix.render(l, r, chunkFrames, voices);
    if (engine->recorder != nullptr) {
        engine->recorder->capture(l, r, voices, chunkFrames);
    }
    if (engine->voiceRings != nullptr) {
        engine->voiceRings->write(voices, chunkFrames);
    }
    float* inter = engine->chunk.get();
    for (std::int64_t i = 0; i < chunkFrames; ++i) {
        float* frame = inter + convertedChannels * i;
        frame[0] = l[i];
        frame[1] = r[i];
        for (std::size_t v = 0; v < singerCount; ++v) {
            frame[2 + v] = voices[v][i];
        }
    }
    *data = inter;
    return chunkFrames;
}
