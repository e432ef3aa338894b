// The receiver on PipeWire's JACK: a private PipeWire daemon with its
// session manager, its own session bus and a null sink, the receiver under
// pw-jack, a phone's tone on the sink's monitor ports, and the daemon
// restarted once. CTest runs this test with PipeWire's libjack on the
// library path, so that the test's own capture client is a PipeWire client
// too; run by hand without it, the test is skipped.

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <dlfcn.h>
#include <fstream>
#include <jack/jack.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "support/JackCapture.h"
#include "support/LiveRig.h"
#include "support/NetNamespace.h"
#include "support/PrivatePipeWire.h"
#include "support/Process.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// PipeWire and WirePlumber with everything private: runtime directory,
// configuration (a null sink "Null Output"), home and session bus.
class PipeWireTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!onPipeWireJack())
            GTEST_SKIP() << "not run with PipeWire's libjack (CTest sets LD_LIBRARY_PATH)";
        if (access("/usr/bin/pipewire", X_OK) != 0 || access("/usr/bin/wireplumber", X_OK) != 0 ||
            access("/usr/bin/dbus-daemon", X_OK) != 0)
            GTEST_SKIP() << "pipewire, wireplumber or dbus-daemon is not installed";
        std::string why;
        if (!enterPrivateNetwork(why))
            GTEST_SKIP() << why;
        graph = std::make_unique<PrivatePipeWire>(dir, false);
        env = graph->env;
        ASSERT_TRUE(startDaemons());
    }

    bool startDaemons() { return graph->start(); }
    void stopDaemons() { graph->stop(); }

    TempDir dir;
    std::unique_ptr<PrivatePipeWire> graph;
    std::map<std::string, std::string> env;
};

TEST_F(PipeWireTest, ToneReachesTheNullSinkAndComesBackAfterTheDaemonRestarts) {
    unsetenv("PIPEWIRE_LATENCY"); // the receiver sets it from --buffer
    auto receiver = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/pw-jack", builtProgram("TunvoyReceiver"), "--headless"},
        env);
    ASSERT_TRUE(receiver->waitFor("listening on udp :", 30s)) << receiver->output();
    // The quantum asked for through PIPEWIRE_LATENCY. PipeWire applies it to
    // the graph a little after the client is active; on a loaded machine the
    // receiver's first line may still show the sink's own quantum, and its
    // next line the one asked for.
    EXPECT_TRUE(receiver->waitFor("output: Null Output @ 48000 Hz, io 64 frames", 10s))
        << receiver->output();
    auto phone = std::make_unique<Child>(
        std::vector<std::string>{builtProgram("tunvoy-phone"), "--id", "9e", "--tone", "440",
                                 "--amplitude", "0.25", "--seconds", "90", "--quiet"},
        env);
    ASSERT_TRUE(receiver->waitFor("phone 9e \u2192 slot 0", 10s)) << receiver->output();
    {
        JackCapture capture({"Null Output:monitor_FL"}, 48000 * 10);
        ASSERT_TRUE(capture.ok());
        EXPECT_TRUE(capture.waitForLevel(0.01, 5s));
    }

    const std::size_t offset = receiver->output().size();
    stopDaemons();
    ASSERT_TRUE(waitForAfter(*receiver, "audio engine stopped: ", offset, 10s))
        << receiver->output().substr(offset);
    ASSERT_TRUE(startDaemons());
    ASSERT_TRUE(waitForAfter(*receiver, "output: Null Output @ 48000 Hz", offset, 10s))
        << receiver->output().substr(offset);
    JackCapture capture({"Null Output:monitor_FL"}, 48000 * 10);
    ASSERT_TRUE(capture.ok());
    EXPECT_TRUE(capture.waitForLevel(0.01, 5s)) << receiver->output().substr(offset);
    EXPECT_EQ(receiver->wait(0ms), -1) << "the receiver lives on";
    EXPECT_EQ(linesStartingWith(receiver->output(), "phone 9e").size(), 1u);
}

} // namespace
