#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/JackServer.h"
#include "support/Process.h"

namespace testsupport {

// A stream datagram: big-endian position, rate and phone id, the samples as
// little-endian floats, then `extraBytes` bytes that make no whole sample.
std::vector<unsigned char> streamDatagram(std::uint32_t position, std::uint32_t rate,
                                          std::uint64_t id, const std::vector<float>& samples,
                                          std::size_t extraBytes = 0);

// One UDP socket on the loopback, as a phone or any other sender.
class UdpPeer {
  public:
    explicit UdpPeer(const std::string& address = "127.0.0.1", int port = 50505);
    ~UdpPeer();
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    void send(const std::vector<unsigned char>& bytes);
    void send(const unsigned char* bytes, std::size_t length);

    struct Reply {
        std::vector<unsigned char> bytes;
        double at; // kernel receive time, CLOCK_REALTIME seconds
    };
    // Replies that arrive within `wait` (all of them, waiting the full time).
    std::vector<Reply> replies(std::chrono::milliseconds wait);
    // The first reply within `wait`, or none (empty bytes).
    Reply nextReply(std::chrono::milliseconds wait);

  private:
    int fd = -1;
};

// What a live end-to-end test stands on: a private network namespace, a
// JACK dummy server of its own and fresh HOME and XDG_CONFIG_HOME
// directories (also set in this process, so that the test's own settings
// store is the receiver's).
class LiveRig {
  public:
    LiveRig();
    // Set when this machine cannot make a private network namespace (the
    // tests need root): the test is skipped.
    std::string skipReason;
    // Set when the rig's own JACK server did not come up: the test fails.
    std::string failure;

    // Starts the receiver with `args` and waits for its listening line
    // (unless waitForListening is false), at most 30 s, or until it ends.
    std::unique_ptr<Child> startReceiver(const std::vector<std::string>& args,
                                         bool waitForListening = true);
    // Starts the phone simulator with `args`.
    std::unique_ptr<Child> startPhone(const std::vector<std::string>& args);
    std::map<std::string, std::string> env() const;

    TempDir home;
    std::unique_ptr<JackServer> jack;
};

// Fixture for live end-to-end tests: a fresh rig per test, which is skipped
// (with the reason) when the rig cannot be set up on this machine.
class LiveTest : public ::testing::Test {
  protected:
    void SetUp() override {
        rig = std::make_unique<LiveRig>();
        if (!rig->skipReason.empty())
            GTEST_SKIP() << rig->skipReason;
        ASSERT_TRUE(rig->failure.empty()) << rig->failure;
    }
    std::unique_ptr<LiveRig> rig;
};

// Polls the child's output until `text` appears at or after byte `offset`,
// or the deadline passes.
bool waitForAfter(const Child& child, const std::string& text, std::size_t offset,
                  std::chrono::milliseconds timeout);

// The lines of `text`, without their line feeds.
std::vector<std::string> lines(const std::string& text);
// The lines that start with `prefix`.
std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix);

// Resident memory of a process in KiB (VmRSS), or -1.
long residentKiB(int pid);
// User plus system CPU time of a process so far, in seconds, or -1.
double cpuSeconds(int pid);

} // namespace testsupport
