// The end of a run never leaves the JACK server unable to take a client:
// the receiver is stopped by SIGTERM or SIGINT over and over, at the moment
// a phone binds (when the engine names the singer's port in JACK's metadata
// database), at random moments of the start-up and of a binding, and after
// each end a fresh client must still get onto the same server. And the
// receiver's client leaves the server before the process ends.
//
// The test runs 240 rounds or for 50 s, whichever ends first (about 0.2 s a
// round on an idle machine; before the end closed the client, servers
// locked after 4 to 240 rounds). TUNVOY_JACK_END_ROUNDS and
// TUNVOY_JACK_END_SECONDS set those two bounds,
// TUNVOY_JACK_END_SEED the random moments' seed and TUNVOY_JACK_END_RECEIVER
// another build of the receiver to try; tools/bench-jack-end.sh runs many
// more rounds for the figure.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <jack/jack.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/LiveRig.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

class JackEndTest : public LiveTest {};

long envNumber(const char* name, long fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::strtol(value, nullptr, 10) : fallback;
}

// Polls the child's output every millisecond, so that a signal "at a line"
// lands within a millisecond or two of the line being written.
bool seen(const Child& child, const std::string& text, std::chrono::steady_clock::time_point by) {
    for (;;) {
        if (child.output().find(text) != std::string::npos)
            return true;
        if (std::chrono::steady_clock::now() >= by)
            return false;
        std::this_thread::sleep_for(1ms);
    }
}

// Whether the server takes a new client: jack_lsp opens one, lists the ports
// and closes it. On a server whose metadata lock died with its holder the
// open waits for ever.
bool serverAnswers(const LiveRig& rig, std::string& why) {
    const ProcessResult r = run({"/usr/bin/jack_lsp"}, rig.env(), 15s);
    if (r.timedOut) {
        why = "jack_lsp did not return within 15 s";
        return false;
    }
    if (r.status != 0 || r.output.find("system:playback_1") == std::string::npos) {
        why = "jack_lsp ended with " + std::to_string(r.status) + ": " + r.output + r.errors;
        return false;
    }
    return true;
}

enum class Moment { bindingLine, startUp, binding };

const char* describe(Moment m) {
    switch (m) {
    case Moment::bindingLine:
        return "at the binding line";
    case Moment::startUp:
        return "during the start-up";
    case Moment::binding:
        return "during a binding";
    }
    return "";
}

TEST_F(JackEndTest, EveryEndLeavesTheServerTakingClients) {
    const long rounds = envNumber("TUNVOY_JACK_END_ROUNDS", 240);
    const auto budget = std::chrono::seconds(envNumber("TUNVOY_JACK_END_SECONDS", 50));
    const auto began = std::chrono::steady_clock::now();
    const auto seed = static_cast<std::uint32_t>(envNumber("TUNVOY_JACK_END_SEED", 33));
    std::printf("rounds %ld, seed %u\n", rounds, seed);
    std::mt19937 random(seed);
    // The receivers start with SIGINT at its default action, as from a
    // terminal, also when this test runs in the background of a script
    // (where SIGINT comes ignored and a SIGINT before the receiver takes
    // over its signals would be lost).
    std::signal(SIGINT, SIG_DFL);
    // From the spawn to about the listening line, on a loaded machine.
    std::uniform_int_distribution<int> startUpMs(0, 400);
    // Within the binding: the datagram's arrival, the binding line, the
    // port's name reaching the engine's thread and its metadata write.
    std::uniform_int_distribution<int> bindingUs(0, 8000);

    const char* other = std::getenv("TUNVOY_JACK_END_RECEIVER");
    const std::string program =
        other != nullptr && *other != '\0' ? other : builtProgram("TunvoyReceiver");
    const Moment moments[] = {Moment::bindingLine, Moment::startUp, Moment::binding};
    const std::vector<float> silence(240, 0.0f);
    long round = 0;
    for (; round < rounds && std::chrono::steady_clock::now() - began < budget; ++round) {
        const Moment moment = moments[round % 3];
        const int sig = round % 2 == 0 ? SIGTERM : SIGINT;
        SCOPED_TRACE("round " + std::to_string(round) + ", " + describe(moment) + ", " +
                     (sig == SIGTERM ? "SIGTERM" : "SIGINT"));
        // A new phone every round, so that every binding renames a port.
        const std::uint64_t phone = 0x3300 + static_cast<std::uint64_t>(round);
        const int startUpDelay = startUpMs(random);
        const int bindingDelay = bindingUs(random);

        Child receiver({program, "--headless", "--web-port", "0"}, rig->env());
        const auto spawned = std::chrono::steady_clock::now();
        const auto deadline = spawned + 30s;
        if (moment == Moment::startUp) {
            // The datagram goes out as soon as the receiver listens, so that
            // late moments fall into its binding.
            bool sent = false;
            while (std::chrono::steady_clock::now() < spawned + startUpDelay * 1ms) {
                if (!sent && receiver.output().find("listening on udp :") != std::string::npos) {
                    UdpPeer("127.0.0.1").send(streamDatagram(0, 48000, phone, silence));
                    sent = true;
                }
                std::this_thread::sleep_for(1ms);
            }
        } else {
            ASSERT_TRUE(seen(receiver, "listening on udp :", deadline)) << receiver.output();
            UdpPeer("127.0.0.1").send(streamDatagram(0, 48000, phone, silence));
            if (moment == Moment::bindingLine) {
                ASSERT_TRUE(seen(receiver, "phone ", deadline)) << receiver.output();
            } else {
                std::this_thread::sleep_for(bindingDelay * 1us);
            }
        }
        // The exit status still tells the signal.
        EXPECT_EQ(receiver.stop(sig), 128 + sig) << receiver.output();
        std::string why;
        ASSERT_TRUE(serverAnswers(*rig, why))
            << "the JACK server took no client after round " << round << ": " << why << "\n"
            << receiver.output();
    }
    std::printf("%ld rounds, the server answered after each\n", round);
}

// Whether the process is alive, a zombie not counting.
bool alive(pid_t pid) {
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (f == nullptr)
        return false;
    char state = '?';
    const int read = std::fscanf(f, "%*d (%*[^)]) %c", &state);
    std::fclose(f);
    return read == 1 && state != 'Z' && state != 'X';
}

// The receiver's client leaves the server in order while the process still
// runs: here the end goes on for a while after the close, draining a
// recording into a pipe that nobody reads.
TEST_F(JackEndTest, TheClientLeavesTheServerBeforeTheProcessEnds) {
    const std::string fifo = rig->home.file("take.f32");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    auto receiver = rig->startReceiver({"--headless", "--web-port", "0", "--record", fifo});
    ASSERT_TRUE(receiver->waitFor("listening on udp :", 30s)) << receiver->output();
    // More than the pipe holds.
    UdpPeer phone("127.0.0.1");
    const std::vector<float> voice(240, 0.25f);
    for (std::uint32_t i = 0; i < 400; ++i) {
        phone.send(streamDatagram(i * 240, 48000, 0x3399, voice));
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(receiver->waitFor("phone 3399", 30s)) << receiver->output();

    jack_status_t status{};
    jack_client_t* watch = jack_client_open("end-watch", JackNoStartServer, &status);
    ASSERT_NE(watch, nullptr);
    ASSERT_NE(jack_port_by_name(watch, "TunvoyReceiver:out_L"), nullptr);
    kill(receiver->pid(), SIGTERM);
    bool leftAlive = false;
    for (const auto by = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < by && alive(receiver->pid());
         std::this_thread::sleep_for(1ms)) {
        if (jack_port_by_name(watch, "TunvoyReceiver:out_L") == nullptr) {
            leftAlive = alive(receiver->pid());
            break;
        }
    }
    EXPECT_TRUE(leftAlive) << "the client was still on the server when the receiver ended";
    EXPECT_EQ(receiver->wait(10s), 128 + SIGTERM) << receiver->output();
    jack_client_close(watch);
    close(reader);
}

} // namespace
