// The record file's ring and writer against files that misbehave: a FIFO
// whose reader stalls, one that has no reader yet or loses it, a device
// that is always full. The receiver's side never waits, drops whole
// datagrams only, and every state change is one line.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "recording/RecordFile.h"
#include "support/Process.h"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t datagramSamples = 240;
constexpr std::size_t ringBytes = 64 * 1024; // about 68 datagrams

// Standard output goes to a file of the test's own while it lives, line by
// line, so that the writer thread's lines can be awaited.
class Output {
  public:
    explicit Output(const std::string& path) : path_(path) {
        std::fflush(stdout);
        saved = dup(1);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        close(fd);
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
    }
    // What went to the file shows on standard error when the test failed
    // (the test's own failure messages too).
    ~Output() {
        std::fflush(stdout);
        dup2(saved, 1);
        close(saved);
        if (::testing::Test::HasFailure())
            std::fprintf(stderr, "%s", text().c_str());
    }
    // Flushes first: a stream already used before the test may not take its
    // line buffering at once, and the writer's line may wait in the buffer.
    std::string text() const {
        std::fflush(stdout);
        std::ifstream in(path_);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Polls until `line` has been printed `times` times, at most 10 s.
    bool waitFor(const std::string& line, int times = 1) const {
        for (auto deadline = std::chrono::steady_clock::now() + 10s;
             std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(5ms))
            if (count(line) >= times)
                return true;
        return false;
    }
    int count(const std::string& line) const {
        const std::string all = text();
        int n = 0;
        for (std::size_t at = all.find(line); at != std::string::npos; at = all.find(line, at + 1))
            ++n;
        return n;
    }

  private:
    std::string path_;
    int saved = -1;
};

// Datagram k holds the samples k * 240 + i, so that what was written shows
// which datagrams went through, whole and in order.
std::vector<float> datagram(std::size_t k) {
    std::vector<float> d(datagramSamples);
    for (std::size_t i = 0; i < d.size(); ++i)
        d[i] = static_cast<float>(k * datagramSamples + i);
    return d;
}

// Reads what the FIFO holds now (the reader is non-blocking).
void drain(int fd, std::vector<float>& into) {
    float buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return;
        ASSERT_EQ(n % 4, 0) << "the FIFO's reads come in whole samples here";
        into.insert(into.end(), buffer, buffer + n / 4);
    }
}

// The samples are whole datagrams, each once and in order; returns how many.
std::size_t wholeDatagrams(const std::vector<float>& samples) {
    EXPECT_EQ(samples.size() % datagramSamples, 0u);
    long previous = -1;
    for (std::size_t at = 0; at + datagramSamples <= samples.size(); at += datagramSamples) {
        const auto k = static_cast<long>(samples[at]) / static_cast<long>(datagramSamples);
        EXPECT_GT(k, previous) << "datagram " << k << " out of order";
        EXPECT_EQ(samples[at], static_cast<float>(k) * datagramSamples) << "cut datagram";
        for (std::size_t i = 1; i < datagramSamples; ++i)
            if (samples[at + i] != samples[at] + static_cast<float>(i)) {
                ADD_FAILURE() << "datagram " << k << " not whole";
                return 0;
            }
        previous = k;
    }
    return samples.size() / datagramSamples;
}

class RecordFileTest : public ::testing::Test {
  protected:
    testsupport::TempDir dir;
    Output out{dir.file("stdout")};
    std::string fifo = dir.file("take.f32");
};

// A reader that stops reading: the pipe and then the ring fill, appends go
// on without waiting and drop whole datagrams, said once; when the reader
// reads again, every datagram that got into the ring arrives and the writer
// says it caught up, with the count.
TEST_F(RecordFileTest, StalledReaderDropsWholeDatagramsAndCatchesUp) {
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    auto record = RecordFile::open(fifo, ringBytes);
    ASSERT_TRUE(record);
    record->start();

    // Far more than the pipe and the ring hold, with no read.
    const std::size_t total = 1000;
    for (std::size_t k = 0; k < total; ++k)
        record->append(datagram(k).data(), datagramSamples);
    ASSERT_TRUE(out.waitFor("record: the reader is not keeping up, dropping samples\n"));
    const std::int64_t dropped = record->droppedSamples();
    EXPECT_GT(dropped, 0);
    EXPECT_EQ(dropped % static_cast<std::int64_t>(datagramSamples), 0);

    // Each time it fell behind it says so once, and the catching up counts
    // what was lost meanwhile (the writer may have caught up once already
    // while the pipe still took samples).
    const std::string lagging = "record: the reader is not keeping up, dropping samples\n";
    auto caughtUpSum = [&] {
        std::int64_t sum = 0;
        const std::string all = out.text();
        const std::string prefix = "record: caught up, dropped ";
        for (std::size_t at = all.find(prefix); at != std::string::npos;
             at = all.find(prefix, at + 1))
            sum += std::stoll(all.substr(at + prefix.size()));
        return sum;
    };
    // Everything that got into the ring arrives, whole datagrams in order.
    std::vector<float> got;
    const auto expected = total * datagramSamples - static_cast<std::size_t>(dropped);
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         (caughtUpSum() < dropped || got.size() < expected) &&
         std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(2ms))
        drain(reader, got);
    EXPECT_EQ(caughtUpSum(), dropped) << out.text();
    EXPECT_EQ(out.count("record: caught up, dropped "), out.count(lagging)) << out.text();
    EXPECT_EQ(wholeDatagrams(got) * datagramSamples, expected);

    // Once caught up, nothing more is lost.
    for (std::size_t k = total; k < total + 10; ++k)
        record->append(datagram(k).data(), datagramSamples);
    EXPECT_TRUE(record->finish(5s));
    drain(reader, got);
    EXPECT_EQ(record->droppedSamples(), dropped);
    EXPECT_EQ(got.back(), static_cast<float>((total + 10) * datagramSamples - 1));
    EXPECT_LE(out.count(lagging), 2) << out.text();
    close(reader);
}

// A FIFO without a reader neither blocks the start nor the appends: they are
// dropped and counted until a reader opens it, whose stream starts with a
// whole datagram. A reader that goes away again is the same state (and no
// SIGPIPE ends the process).
TEST_F(RecordFileTest, FifoWithoutReaderIsOpenedWhenOneComes) {
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    auto record = RecordFile::open(fifo, ringBytes);
    ASSERT_TRUE(record);
    record->start();
    const std::string waiting =
        "record: no reader on " + fifo + ", dropping samples until one opens it\n";
    EXPECT_EQ(out.count(waiting), 1);

    std::size_t k = 0;
    for (; k < 100; ++k)
        record->append(datagram(k).data(), datagramSamples);
    // The writer drops them itself while there is no reader.
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         record->droppedSamples() < 100 * static_cast<std::int64_t>(datagramSamples) &&
         std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(2ms)) {
    }
    ASSERT_EQ(record->droppedSamples(), 100 * static_cast<std::int64_t>(datagramSamples));

    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(out.waitFor("record: a reader opened " + fifo + ", dropped "));
    std::vector<float> got;
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         got.size() < 10 * datagramSamples && std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(5ms)) {
        record->append(datagram(k).data(), datagramSamples);
        ++k;
        drain(reader, got);
    }
    EXPECT_GE(wholeDatagrams(got), 10u);

    close(reader);
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         out.count(waiting) < 2 && std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(5ms), ++k)
        record->append(datagram(k).data(), datagramSamples);
    EXPECT_EQ(out.count(waiting), 2) << out.text();
    EXPECT_FALSE(record->finish(0ms)) << "nobody to drain to";
}

// A device that refuses every write: one line, then everything is dropped,
// and the writer still stops at once.
TEST_F(RecordFileTest, WriteErrorIsSaidOnceAndDrops) {
    auto record = RecordFile::open("/dev/full", ringBytes);
    ASSERT_TRUE(record);
    record->start();
    const std::string failed =
        "record: cannot write /dev/full: No space left on device, dropping samples\n";
    // Over more than one retry of the writer.
    const auto until = std::chrono::steady_clock::now() + RecordFile::retryWait * 2 + 200ms;
    for (std::size_t k = 0; std::chrono::steady_clock::now() < until; ++k) {
        record->append(datagram(k).data(), datagramSamples);
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(out.waitFor(failed));
    EXPECT_EQ(out.text(), failed);
    EXPECT_GT(record->droppedSamples(), 0);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(record->finish(RecordFile::finishWait));
    EXPECT_LE(std::chrono::steady_clock::now() - begin, RecordFile::finishWait + 200ms);
}

// A regular file is appended to, as whole samples, and one that cannot be
// opened means no recording.
TEST_F(RecordFileTest, RegularFileIsAppendedAndAMissingDirectoryMeansNone) {
    const std::string path = dir.file("old.f32");
    {
        std::ofstream old(path, std::ios::binary);
        old << "keep";
    }
    auto record = RecordFile::open(path);
    ASSERT_TRUE(record);
    record->start();
    for (std::size_t k = 0; k < 3; ++k)
        record->append(datagram(k).data(), datagramSamples);
    EXPECT_TRUE(record->finish(5s));
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), 4 + 3 * datagramSamples * 4);
    EXPECT_EQ(bytes.substr(0, 4), "keep");
    std::vector<float> samples(3 * datagramSamples);
    std::memcpy(samples.data(), bytes.data() + 4, samples.size() * 4);
    EXPECT_EQ(wholeDatagrams(samples), 3u);

    EXPECT_FALSE(RecordFile::open(dir.file("no/such/dir/take.f32")));
    EXPECT_FALSE(RecordFile::open(dir.path()));
    EXPECT_EQ(out.text(), "");
}

} // namespace
