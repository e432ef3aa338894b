#pragma once

// Shared set-up of the user-interface tests: one QApplication per process,
// created on first use after pointing the settings store at a fresh config
// directory, plus a fake millisecond clock and six real singers.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>

#include <gtest/gtest.h>

#include "audio/Singer.h"
#include "live/LiveContext.h"
#include "support/Process.h"
#include "ui/Live.h"

namespace uitest {

// The config directory of this test process (created once).
inline const std::string& configHome() {
    static testsupport::TempDir dir;
    return dir.path();
}

// Must run before anything touches the settings store or Qt.
inline QApplication& app() {
    static QApplication* instance = [] {
        setenv("XDG_CONFIG_HOME", configHome().c_str(), 1);
        if (!std::getenv("QT_QPA_PLATFORM"))
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
        static int argc = 1;
        static char name[] = "ui_test";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return *instance;
}

// Runs the event loop until `done` holds or about 10 s have passed.
template <typename F> bool waitUntil(F done, int timeoutMs = 10000) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Six singers, a settable clock and a model over them (not started). Needs
// no QApplication of its own: tests on a real X server build theirs.
struct SixSingers {
    SixSingers() {
        for (std::size_t i = 0; i < singers.size(); ++i) {
            singers[i] = std::make_unique<Singer>(static_cast<std::int64_t>(i), 48000.0, 0.0, 25.0);
            pool.push_back(singers[i].get());
        }
        live = std::make_unique<Live>(pool, links.data(), [this] { return clockMs; });
    }

    // Binds phone `id` to `slot`, last heard now.
    Singer& bind(std::int64_t slot, std::uint64_t id) {
        Singer& s = *singers[static_cast<std::size_t>(slot)];
        s.id = id;
        s.lastSeen = clockMs;
        return s;
    }

    // Plays `points` waveform points (10 ms each) of a steady signal of
    // amplitude `amp` through the singer's jitter buffer and voice chain, with
    // the chain set to pass the signal unchanged in level. The clock is not
    // moved.
    void play(Singer& s, float amp, int points) {
        s.params.gateOn.set(0.0f);
        s.params.lowCut.set(0.0f);
        s.params.level.set(0.0f);
        s.params.volumeDb.set(0.0f);
        std::vector<float> in(Singer::framesPerPoint, amp);
        std::vector<float> l(Singer::framesPerPoint), r(Singer::framesPerPoint);
        float* out[2] = {l.data(), r.data()};
        auto& pos = positions[static_cast<std::size_t>(s.slot)];
        for (int i = 0; i < points; ++i) {
            s.jb.write(pos, in.data(), Singer::framesPerPoint, static_cast<double>(pos) / 48000.0);
            pos += static_cast<std::uint32_t>(Singer::framesPerPoint);
            s.render(Singer::framesPerPoint, out, 2);
        }
    }

    std::array<std::unique_ptr<Singer>, 6> singers;
    std::vector<Singer*> pool;
    std::array<LinkStat, 6> links{};
    std::array<std::uint32_t, 6> positions{};
    std::int64_t clockMs = 1'000'000;
    std::unique_ptr<Live> live;
};

// The set-up of the offscreen tests: the shared QApplication first, then
// the six singers.
struct AppFirst {
    AppFirst() { app(); }
};
struct Fixture : ::testing::Test, AppFirst, SixSingers {};

} // namespace uitest
