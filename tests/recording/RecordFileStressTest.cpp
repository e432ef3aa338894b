// The record file's ring between two threads, as in the program: one thread
// appends datagrams at a phone's pace and faster while a FIFO's reader reads
// in fits and starts. Whatever arrives is whole datagrams in order, and what
// arrives plus what was dropped is what was appended. Runs in the
// ThreadSanitizer build too.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "recording/RecordFile.h"
#include "support/Process.h"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t datagramSamples = 240;

TEST(RecordFileStress, AppenderAndStutteringReaderAgree) {
    testsupport::TempDir dir;
    const std::string fifo = dir.file("take.f32");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    auto record = RecordFile::open(fifo, 64 * 1024);
    ASSERT_TRUE(record);
    record->start();

    // The reader: reads for a while, stalls for a while, at random.
    std::vector<float> got;
    std::atomic<bool> reading{true};
    std::thread readerThread([&] {
        std::mt19937 random(7);
        std::vector<float> buffer(8192);
        while (reading.load()) {
            const auto until = std::chrono::steady_clock::now() + (random() % 20) * 1ms;
            while (std::chrono::steady_clock::now() < until) {
                const ssize_t n = read(reader, buffer.data(), buffer.size() * sizeof(float));
                if (n > 0)
                    got.insert(got.end(), buffer.begin(), buffer.begin() + n / 4);
                else
                    std::this_thread::sleep_for(200us);
            }
            std::this_thread::sleep_for((random() % 30) * 1ms);
        }
        for (ssize_t n; (n = read(reader, buffer.data(), buffer.size() * sizeof(float))) > 0;)
            got.insert(got.end(), buffer.begin(), buffer.begin() + n / 4);
    });

    // The receiver: 3000 datagrams, in bursts of 1 to 8 every millisecond.
    const std::size_t total = 3000;
    std::vector<float> d(datagramSamples);
    std::mt19937 random(11);
    for (std::size_t k = 0; k < total;) {
        for (std::size_t burst = 1 + random() % 8; burst > 0 && k < total; --burst, ++k) {
            for (std::size_t i = 0; i < datagramSamples; ++i)
                d[i] = static_cast<float>(k * datagramSamples + i);
            record->append(d.data(), datagramSamples);
        }
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(record->finish(10s)) << "the reader still reads, so the ring drains";
    reading = false;
    readerThread.join();
    close(reader);

    const auto dropped = static_cast<std::size_t>(record->droppedSamples());
    EXPECT_EQ(dropped % datagramSamples, 0u);
    ASSERT_EQ(got.size() + dropped, total * datagramSamples);
    long previous = -1;
    for (std::size_t at = 0; at < got.size(); at += datagramSamples) {
        const auto k = static_cast<long>(got[at]) / static_cast<long>(datagramSamples);
        ASSERT_GT(k, previous);
        for (std::size_t i = 0; i < datagramSamples; ++i)
            ASSERT_EQ(got[at + i], static_cast<float>(k * static_cast<long>(datagramSamples) +
                                                      static_cast<long>(i)))
                << "datagram " << k << " not whole";
        previous = k;
    }
    std::printf("%zu of %zu datagrams recorded\n", got.size() / datagramSamples, total);
}

} // namespace
