// CPU of the receiver with six phones singing: six headless Chromium pages
// (the Opus track, or the data channel) against six phone simulators sending
// 480-sample packets (the Opus route's packet size), each run with the test
// rig's private network namespace and JACK dummy server (needs root, like
// the end-to-end tests). The counter is the receiver process's user plus
// system CPU over 10 s, in percent of one core.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "WebBenchRig.h"
#include "support/Browser.h"
#include "support/LiveRig.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

// 0: six phone simulators; 1: six browsers on the Opus track; 2: six on the
// data channel.
void sixPhones(benchmark::State& state) {
    const auto source = state.range(0);
    LiveRig rig;
    if (!webRigReady(state, rig, source != 0))
        return;
    auto receiver = rig.startReceiver({"--headless"});
    if (!receiver->waitFor("phones without the app: ", 20s)) {
        state.SkipWithError("no receiver");
        return;
    }
    TempDir dir;
    writeToneWav(dir.file("tone.wav"), 440.0, 10.0);
    std::vector<std::unique_ptr<Child>> phones;
    std::vector<std::unique_ptr<Browser>> browsers;
    for (int i = 0; i < 6; ++i) {
        if (source == 0) {
            phones.push_back(rig.startPhone(
                {"--id", std::to_string(i + 1), "--frames", "480", "--seconds", "0", "--quiet"}));
        } else {
            browsers.push_back(std::make_unique<Browser>(dir.file("p" + std::to_string(i)),
                                                         dir.file("tone.wav"), 9515 + i));
            if (!browsers.back()->ok()) {
                state.SkipWithError(browsers.back()->failure.c_str());
                return;
            }
            browsers.back()->open(std::string("https://127.0.0.1:50506/?transport=") +
                                  (source == 1 ? "opus" : "datachannel"));
            browsers.back()->click("#sing");
        }
    }
    if (!receiver->waitFor("\u2192 slot 5 ", 60s)) {
        state.SkipWithError(("six phones did not bind: " + receiver->output()).c_str());
        return;
    }
    std::this_thread::sleep_for(3s);
    for (auto _ : state) {
        const double before = cpuSeconds(receiver->pid());
        std::this_thread::sleep_for(10s);
        const double used = cpuSeconds(receiver->pid()) - before;
        state.SetIterationTime(10.0);
        state.counters["cpu_percent"] = used / 10.0 * 100.0;
    }
}

} // namespace

BENCHMARK(sixPhones)
    ->ArgName("browsers")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
