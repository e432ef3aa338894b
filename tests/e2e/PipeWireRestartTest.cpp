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
#include "support/Process.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A daemon whose log (on standard error) joins its output.
std::unique_ptr<Child> daemonChild(const std::string& command,
                                   const std::map<std::string, std::string>& env) {
    return std::make_unique<Child>(
        std::vector<std::string>{"/bin/sh", "-c", "exec " + command + " 2>&1"}, env);
}

// Whether this process's libjack is PipeWire's.
bool onPipeWireJack() {
    Dl_info info{};
    return dladdr(reinterpret_cast<void*>(&jack_client_open), &info) != 0 &&
           info.dli_fname != nullptr &&
           std::string(info.dli_fname).find("pipewire") != std::string::npos;
}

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
        chmod(dir.path().c_str(), 0700);
        const std::string fragments = dir.file("config/pipewire/pipewire.conf.d");
        ASSERT_EQ(run({"/bin/mkdir", "-p", fragments, dir.file("home")}).status, 0);
        std::ofstream(fragments + "/null-sink.conf") << R"(context.objects = [
    { factory = adapter
        args = {
            factory.name     = support.null-audio-sink
            node.name        = "tunvoy-null"
            node.description = "Null Output"
            media.class      = Audio/Sink
            audio.position   = [ FL FR ]
            audio.rate       = 48000
        }
    }
]
)";
        env = {{"XDG_RUNTIME_DIR", dir.path()},
               {"XDG_CONFIG_HOME", dir.file("config")},
               {"HOME", dir.file("home")},
               {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.file("bus")}};
        for (const auto& [name, value] : env)
            setenv(name.c_str(), value.c_str(), 1);
        unsetenv("JACK_DEFAULT_SERVER");
        unsetenv("PIPEWIRE_REMOTE");
        bus =
            daemonChild("/usr/bin/dbus-daemon --session --nofork --nopidfile --address=unix:path=" +
                            dir.file("bus"),
                        env);
        const auto deadline = Clock::now() + 10s;
        while (access(dir.file("bus").c_str(), F_OK) != 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(startDaemons());
    }

    // Starts pipewire and wireplumber and waits until the null sink's ports
    // show up in JACK.
    bool startDaemons() {
        daemon = daemonChild("/usr/bin/pipewire", env);
        session = daemonChild("/usr/bin/wireplumber", env);
        const auto deadline = Clock::now() + 20s;
        while (Clock::now() < deadline) {
            jack_status_t status{};
            if (jack_client_t* c = jack_client_open("sink-probe", JackNoStartServer, &status)) {
                const bool ready = jack_port_by_name(c, "Null Output:monitor_FL") != nullptr;
                jack_client_close(c);
                if (ready)
                    return true;
            }
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    // Stops both as a service manager would, with SIGTERM.
    void stopDaemons() {
        session->stop(SIGTERM);
        daemon->stop(SIGTERM);
    }
    void TearDown() override {
        if (session)
            session->stop(SIGTERM);
        if (daemon)
            daemon->stop(SIGTERM);
        if (bus)
            bus->stop(SIGTERM);
    }

    TempDir dir;
    std::map<std::string, std::string> env;
    std::unique_ptr<Child> bus, daemon, session;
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
