#include "mics/SingerMicrophones.h"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/PrivatePipeWire.h"
#include "support/Process.h"

namespace {

using namespace std::chrono_literals;

// Without a daemon: one line that says why, however often it retries, and
// the object goes away cleanly (the control window's switch turns it on and
// off at will).
TEST(SingerMicrophones, WithoutADaemonSaysWhyOnceAndStopsCleanly) {
    testsupport::TempDir empty;
    setenv("PIPEWIRE_RUNTIME_DIR", empty.path().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", empty.path().c_str(), 1);
    unsetenv("PIPEWIRE_REMOTE");
    for (int round = 0; round < 3; ++round) {
        std::mutex mutex;
        std::vector<std::string> said;
        {
            SingerMicrophones microphones("TunvoyReceiver", [&](const std::string& line) {
                std::lock_guard lock(mutex);
                said.push_back(line);
            });
            microphones.start();
            // Past the first retry (one a second).
            std::this_thread::sleep_for(round == 0 ? 1500ms : 0ms);
        }
        std::lock_guard lock(mutex);
        ASSERT_EQ(said.size(), 1u);
        EXPECT_EQ(said[0].rfind("singers as microphones: none (no PipeWire daemon reachable", 0),
                  0u)
            << said[0];
    }
}

// A daemon whose graph has no receiver in it (the receiver on plain jackd)
// and no voices to make streams of: one line that says why, and nothing
// about the daemon going away when the connection is given up.
TEST(SingerMicrophones, NotInTheGraphWithoutVoicesSaysWhyOnce) {
    for (const char* program : {"/usr/bin/pipewire", "/usr/bin/wireplumber", "/usr/bin/pw-cli"})
        if (access(program, X_OK) != 0)
            GTEST_SKIP() << program << " is not installed";
    testsupport::TempDir dir;
    testsupport::PrivatePipeWire graph(dir, false);
    ASSERT_TRUE(graph.start(false)) << "the private PipeWire graph did not come up";
    std::mutex mutex;
    std::vector<std::string> said;
    {
        SingerMicrophones microphones("TunvoyReceiver", [&](const std::string& line) {
            std::lock_guard lock(mutex);
            said.push_back(line);
        });
        microphones.start();
        // Past the tick that tears the connection down.
        std::this_thread::sleep_for(2500ms);
    }
    std::lock_guard lock(mutex);
    ASSERT_EQ(said.size(), 1u) << said.back();
    EXPECT_EQ(said[0].rfind("singers as microphones: none (the receiver's JACK ports are not in "
                            "PipeWire's graph",
                            0),
              0u)
        << said[0];
}

} // namespace
