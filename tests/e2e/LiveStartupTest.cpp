// The live start-up through the real executable: its first lines, and the
// ways it ends early.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/ServiceAdvertiser.h"
#include "support/DeafJackServer.h"
#include "support/LiveRig.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

// Runs the built receiver as a separate process and compares its output lines and exit status with
// exact expectations. One test lets it come up and then stops it. The others make it fail by
// holding its UDP port or by changing a copy of the rig's environment, so there the process has to
// end by itself with status 1.
class LiveStartupTest : public LiveTest {};

TEST_F(LiveStartupTest, OutputLineThenListeningLine) {
    const std::string name = ServiceAdvertiser::computerName();
    struct Case {
        std::vector<std::string> args;
        std::string suffix;
    };
    const Case cases[] = {
        {{"--headless"}, ""},
        {{"--headless", "--measure"}, "  [measure mode: clicks every 1 s]"},
    };
    for (const Case& c : cases) {
        auto receiver = rig->startReceiver(c.args);
        // Read without a further wait, so this relies on startReceiver returning only once both
        // lines are out.
        const auto out = lines(receiver->output());
        ASSERT_GE(out.size(), 2u) << receiver->output();
        EXPECT_EQ(out[0].rfind("output: ", 0), 0u) << out[0];
        EXPECT_EQ(out[1], "listening on udp :50505 as \"" + name + "\"" + c.suffix);
        // 143, the shell's convention for an end by signal 15, SIGTERM.
        EXPECT_EQ(receiver->stop(), 128 + 15);
    }
}

TEST_F(LiveStartupTest, BindFailureEndsTheProcess) {
    // Another socket holds the port without SO_REUSEADDR.
    const int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(50505);
    // The wildcard address claims the port on every local IPv6 address and, with Linux's default
    // dual-stack setting, on IPv4 too. A bound UDP socket holds its port without ever receiving.
    a.sin6_addr = in6addr_any;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const ProcessResult r = run({builtProgram("TunvoyReceiver"), "--headless"}, rig->env(), 30s);
    // Closed only after the run has ended, since an earlier close would free the port for the
    // receiver.
    close(fd);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("bind :50505 failed: Address already in use\n"), std::string::npos)
        << r.output;
}

TEST_F(LiveStartupTest, EarlyEnds) {
    struct Case {
        std::map<std::string, std::string> env;
        std::vector<std::string> args;
        std::string line; // the whole last line
    };
    auto env = rig->env();
    auto noServer = env;
    noServer["JACK_DEFAULT_SERVER"] = "tunvoy-no-such-server";
    auto noDisplay = env;
    noDisplay["DISPLAY"] = "";
    noDisplay["WAYLAND_DISPLAY"] = "";
    noDisplay["QT_QPA_PLATFORM"] = "";
    // Copied from noDisplay, so the other two display variables stay as set there and only DISPLAY
    // differs.
    auto deadDisplay = noDisplay;
    deadDisplay["DISPLAY"] = ":97"; // no X server there
    // A server that takes the connection and never answers: the start gives
    // up after 5 s instead of hanging.
    DeafServer deaf("tunvoy-deaf");
    ASSERT_TRUE(deaf.ok);
    auto deafServer = env;
    deafServer["JACK_DEFAULT_SERVER"] = "tunvoy-deaf";
    const Case cases[] = {
        {noServer,
         {"--headless"},
         "audio engine failed: no JACK server is running (start jackd, or PipeWire with its JACK "
         "support)"},
        {deafServer, {"--headless"}, "audio engine failed: the JACK server does not answer"},
        {noDisplay, {}, "cannot open a display for the window; use --headless to run without one"},
        {deadDisplay,
         {},
         "cannot open a display for the window; use --headless to run without one"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {builtProgram("TunvoyReceiver")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // The 30 s limit leaves room for the 5 s that the deaf server case takes to give up.
        const ProcessResult r = run(argv, c.env, 30s);
        EXPECT_EQ(r.status, 1) << r.output;
        const auto out = lines(r.output);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.back(), c.line) << r.output;
    }
}

} // namespace
