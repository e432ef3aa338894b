// --record into files that misbehave: a FIFO that nobody reads, a reader
// that stops reading, a device that is always full. In each the receiver
// starts as usual, the other phone plays on (a statistics line every second
// with its packets and no underrun), one line says what happens to the
// recording, and SIGTERM ends the program within a second.

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <regex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "support/LiveRig.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

class RecordTest : public LiveTest {
  protected:
    // The receiver recording to `path`, with phone a1 in slot 0 (recorded)
    // and b2 in slot 1, both streaming for `seconds`.
    void start(const std::string& path, int seconds) {
        receiver = rig->startReceiver({"--headless", "--record", path});
        ASSERT_TRUE(receiver->output().find("listening on udp") != std::string::npos)
            << receiver->output();
        const std::string s = std::to_string(seconds);
        recorded = rig->startPhone({"--id", "a1", "--seconds", s, "--quiet"});
        ASSERT_TRUE(receiver->waitFor("phone a1 \u2192 slot 0", 10s)) << receiver->output();
        other = rig->startPhone({"--id", "b2", "--seconds", s, "--quiet"});
        ASSERT_TRUE(receiver->waitFor("phone b2 \u2192 slot 1", 10s)) << receiver->output();
        startedAt = receiver->output().size();
    }

    // Slot 1's statistics lines since the phones started: one for every
    // second, each with its packets, and no underrun after the first two.
    void expectOtherPhonePlayed(int seconds) {
        static const std::regex line(R"(\[1\] pkts/s (\d+) .* underruns (\d+))");
        std::vector<std::pair<int, int>> s; // packets, underruns
        for (const std::string& l : lines(receiver->output().substr(startedAt))) {
            std::smatch m;
            if (std::regex_match(l, m, line))
                s.push_back({std::stoi(m[1]), std::stoi(m[2])});
        }
        ASSERT_GE(s.size(), static_cast<std::size_t>(seconds)) << receiver->output();
        for (std::size_t i = 0; i < s.size() && i < static_cast<std::size_t>(seconds); ++i) {
            EXPECT_GE(s[i].first, 150) << "second " << i << "\n" << receiver->output();
            if (i >= 2) {
                EXPECT_EQ(s[i].second, 0) << "second " << i << "\n" << receiver->output();
            }
        }
    }

    // SIGTERM ends the receiver within a second.
    void expectQuickEnd() {
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(receiver->stop(), 128 + 15);
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        std::printf("SIGTERM to exit: %.3f s\n", took);
        EXPECT_LT(took, 1.0);
    }

    std::unique_ptr<Child> receiver, recorded, other;
    std::size_t startedAt = 0;
};

// Reads what the FIFO holds now; returns the bytes read.
std::size_t drain(int fd) {
    std::size_t total = 0;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return total;
        total += static_cast<std::size_t>(n);
    }
}

TEST_F(RecordTest, FifoWithoutReaderStartsAndRecordsOnceOneOpensIt) {
    const std::string fifo = rig->home.file("take.f32");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    start(fifo, 8);
    EXPECT_NE(receiver->output().find("record: no reader on " + fifo +
                                      ", dropping samples until one opens it\n"),
              std::string::npos)
        << receiver->output();
    std::this_thread::sleep_for(3s); // phones stream, nobody records

    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(
        waitForAfter(*receiver, "record: a reader opened " + fifo + ", dropped ", startedAt, 5s))
        << receiver->output();
    std::size_t bytes = 0;
    for (auto until = std::chrono::steady_clock::now() + 2s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms))
        bytes += drain(reader);
    EXPECT_GT(bytes, 100000u) << "about 192 kB a second";
    expectOtherPhonePlayed(5);
    expectQuickEnd();
    close(reader);
}

TEST_F(RecordTest, ReaderThatStopsFor10sCostsSamplesOnly) {
    const std::string fifo = rig->home.file("take.f32");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    start(fifo, 20);
    // Reads for a second, then not for 10 s: the pipe and the writer's
    // ring fill, and the receiver drops the recording's samples.
    for (auto until = std::chrono::steady_clock::now() + 1s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms))
        drain(reader);
    std::this_thread::sleep_for(10s);
    const std::string lagging = "record: the reader is not keeping up, dropping samples";
    EXPECT_NE(receiver->output().find(lagging, startedAt), std::string::npos) << receiver->output();
    expectOtherPhonePlayed(10);

    // Reading again, it catches up.
    bool caughtUp = false;
    for (auto until = std::chrono::steady_clock::now() + 5s;
         !caughtUp && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
        drain(reader);
        caughtUp =
            receiver->output().find("record: caught up, dropped ", startedAt) != std::string::npos;
    }
    EXPECT_TRUE(caughtUp) << receiver->output();
    const auto said = linesStartingWith(receiver->output(), "record: ");
    std::printf("%s\n%s\n", said.size() > 0 ? said[0].c_str() : "",
                said.size() > 1 ? said[1].c_str() : "");
    EXPECT_EQ(said.size(), 2u) << receiver->output();

    // Stalled again, with the pipe full: SIGTERM still ends it at once.
    std::this_thread::sleep_for(1s);
    expectQuickEnd();
    close(reader);
}

TEST_F(RecordTest, FullDeviceIsSaidOnce) {
    start("/dev/full", 6);
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(linesStartingWith(receiver->output(), "record: "),
              std::vector<std::string>{
                  "record: cannot write /dev/full: No space left on device, dropping samples"});
    expectOtherPhonePlayed(3);
    expectQuickEnd();
}

} // namespace
