#include "config/Offline.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <random>
#include <sndfile.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "dsp/ChainParams.h"
#include "dsp/VoiceChain.h"
#include "support/Process.h"
#include "support/Wav.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ProcessResult;
using testsupport::Wav;

// The output read back; one that does not open or read whole fails the test.
Wav readWav(const std::string& path) {
    Wav wav = testsupport::readWav(path);
    if (!wav.ok)
        ADD_FAILURE() << "can't open " << path << ": " << wav.error;
    EXPECT_EQ(wav.framesRead, wav.frames);
    return wav;
}

void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string asBytes(const std::vector<float>& samples) {
    std::string bytes(samples.size() * 4, '\0');
    if (!samples.empty()) // an empty vector's data() may be null, which memcpy must not get
        std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

// Phrases of a harmonic tone over a low noise floor: loud enough to open the
// gate and drive the auto-level and the limiter.
std::vector<float> voice(std::size_t n) {
    std::mt19937 random(3);
    std::normal_distribution<float> noise(0.0f, 0.002f);
    std::vector<float> s(n);
    for (std::size_t i = 0; i < n; ++i) {
        float t = static_cast<float>(i) / 48000.0f;
        float tone = std::sin(2.0f * 3.14159265f * 220.0f * t) +
                     0.5f * std::sin(2.0f * 3.14159265f * 440.0f * t);
        bool phrase = (i / 4800) % 3 != 2;
        s[i] = (phrase ? 0.6f * tone : 0.0f) + noise(random);
    }
    return s;
}

// The voice chain run in-process exactly as the offline mode is meant to:
// default settings, optional volume, consecutive blocks of 64 samples.
std::vector<float> reference(std::vector<float> s, std::optional<float> volumeDb = {}) {
    ChainParams params;
    if (volumeDb)
        params.volumeDb.set(*volumeDb);
    VoiceChain chain(params, 48000.0);
    for (std::size_t start = 0; start < s.size(); start += 64)
        chain.process(s.data() + start,
                      static_cast<std::int64_t>(std::min<std::size_t>(64, s.size() - start)));
    return s;
}

std::string readBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * 4) == 0);
}

class Offline : public ::testing::Test {
  protected:
    ProcessResult receiver(const std::vector<std::string>& args) {
        std::vector<std::string> argv{testsupport::builtProgram("TunvoyReceiver")};
        argv.insert(argv.end(), args.begin(), args.end());
        ProcessResult r = testsupport::run(argv);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.errors, "");
        return r;
    }
    std::string file(const std::string& name) const { return dir.file(name); }

    static std::string line(const std::string& out, std::int64_t n, const char* volume = "6.0") {
        return "wrote " + out + ": " + std::to_string(n) + " samples, volume " + volume +
               " dB, gate -50.0 dB, level 0.6\n";
    }

    testsupport::TempDir dir;
};

// Whole files through the program: sample counts, the summary line and the
// WAV's format, against the chain run in-process in blocks of 64.
TEST_F(Offline, WritesTheProcessedRecording) {
    struct Case {
        std::size_t samples;
        std::size_t extraBytes; // trailing bytes that make no whole sample
        std::vector<std::string> options;
        std::optional<float> volumeDb;
        const char* volumeText;
    };
    const Case cases[] = {
        {2, 2, {}, {}, "6.0"},   // 10 bytes
        {130, 0, {}, {}, "6.0"}, // blocks of 64, 64 and 2
        {0, 0, {}, {}, "6.0"},   // empty input: an empty WAV
        {0, 3, {}, {}, "6.0"},
        {9602, 1, {}, {}, "6.0"},
        {9602, 0, {"--gain", "-3"}, -3.0f, "-3.0"},
        {9602, 0, {"--gain", "0x1p3"}, 8.0f, "8.0"},
        // The live-mode options change nothing here.
        {9602,
         0,
         {"--jitter", "5", "--max", "10", "--buffer", "128", "--measure", "--no-vo", "--headless"},
         {},
         "6.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.samples) + " samples, " + std::to_string(c.options.size()) +
                     " options");
        std::vector<float> in = voice(c.samples);
        writeBytes(file("in.f32"), asBytes(in) + std::string(c.extraBytes, '\x7f'));
        fs::remove(file("out.wav"));

        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"--process", file("in.f32"), file("out.wav")});
        ProcessResult r = receiver(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.output,
                  line(file("out.wav"), static_cast<std::int64_t>(c.samples), c.volumeText));

        Wav wav = readWav(file("out.wav"));
        EXPECT_EQ(wav.channels, 1);
        EXPECT_EQ(wav.rate, 48000);
        EXPECT_EQ(wav.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
        EXPECT_EQ(wav.frames, static_cast<std::int64_t>(c.samples));
        // RIFF, fmt, fact, PAD and data as libsndfile writes them: an 80-byte
        // header, the same for every recording.
        EXPECT_EQ(fs::file_size(file("out.wav")), 80 + 4 * c.samples);
        EXPECT_TRUE(sameBits(wav.samples, reference(in, c.volumeDb)));
    }
}

TEST_F(Offline, VolumeReachesTheSamples) {
    std::vector<float> in = voice(9602);
    writeBytes(file("in.f32"), asBytes(in));
    ASSERT_EQ(receiver({"--process", file("in.f32"), file("plain.wav")}).status, 0);
    ASSERT_EQ(receiver({"--gain", "-3", "--process", file("in.f32"), file("quiet.wav")}).status, 0);
    std::vector<float> plain = readWav(file("plain.wav")).samples;
    std::vector<float> quiet = readWav(file("quiet.wav")).samples;
    float plainPeak = 0, quietPeak = 0;
    for (float v : plain)
        plainPeak = std::max(plainPeak, std::fabs(v));
    for (float v : quiet)
        quietPeak = std::max(quietPeak, std::fabs(v));
    EXPECT_GT(quietPeak, 0.01f); // the gate opened
    EXPECT_LT(quietPeak, plainPeak);
}

TEST_F(Offline, RelativePathsFromTheWorkingDirectory) {
    writeBytes(file("in.f32"), asBytes(voice(100)));
    std::vector<std::string> argv{testsupport::builtProgram("TunvoyReceiver"), "--process",
                                  "in.f32", "out.wav"};
    fs::path old = fs::current_path();
    fs::current_path(dir.path());
    ProcessResult r = testsupport::run(argv);
    fs::current_path(old);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, line("out.wav", 100));
    EXPECT_EQ(readWav(file("out.wav")).frames, 100);
}

// A pipe has no size up front: the buffer grows while it reads.
TEST_F(Offline, ReadsAPipe) {
    std::vector<float> in = voice(200000);
    writeBytes(file("in.f32"), asBytes(in) + "xy");
    std::string command = "cat '" + file("in.f32") + "' | '" +
                          testsupport::builtProgram("TunvoyReceiver") + "' --process /dev/stdin '" +
                          file("out.wav") + "'";
    ProcessResult r = testsupport::run({"/bin/sh", "-c", command});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.errors, "");
    EXPECT_EQ(r.output, line(file("out.wav"), 200000));
    EXPECT_TRUE(sameBits(readWav(file("out.wav")).samples, reference(in)));
}

// An output that cannot seek (a pipe) gets the same file as a regular one.
TEST_F(Offline, WritesToAPipe) {
    writeBytes(file("in.f32"), asBytes(voice(9602)));
    ASSERT_EQ(receiver({"--process", file("in.f32"), file("out.wav")}).status, 0);
    const std::string command = "'" + testsupport::builtProgram("TunvoyReceiver") +
                                "' --process '" + file("in.f32") +
                                "' /dev/fd/3 3>&1 >/dev/null | cat > '" + file("piped.wav") + "'";
    ProcessResult r = testsupport::run({"/bin/sh", "-c", command});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.errors, "");
    EXPECT_EQ(readBytes(file("piped.wav")), readBytes(file("out.wav")));
}

// One NaN or infinity would otherwise stay in the filter states for the rest
// of the file; the bad words are taken as silence.
TEST_F(Offline, NonFiniteSamplesAreSilence) {
    std::vector<float> bad = voice(9602);
    std::vector<float> zeroed = bad;
    for (std::size_t i : {100u, 5000u, 5001u, 9601u}) {
        zeroed[i] = 0.0f;
    }
    bad[100] = std::numeric_limits<float>::quiet_NaN();
    bad[5000] = std::numeric_limits<float>::infinity();
    bad[5001] = -std::numeric_limits<float>::infinity();
    bad[9601] = -std::numeric_limits<float>::signaling_NaN();
    writeBytes(file("bad.f32"), asBytes(bad));
    writeBytes(file("zeroed.f32"), asBytes(zeroed));
    ASSERT_EQ(receiver({"--process", file("bad.f32"), file("bad.wav")}).status, 0);
    ASSERT_EQ(receiver({"--process", file("zeroed.f32"), file("zeroed.wav")}).status, 0);

    std::vector<float> out = readWav(file("bad.wav")).samples;
    ASSERT_EQ(out.size(), bad.size());
    for (float v : out)
        ASSERT_TRUE(std::isfinite(v));
    EXPECT_TRUE(sameBits(out, readWav(file("zeroed.wav")).samples));
}

TEST_F(Offline, UnreadableInputWritesNothing) {
    for (const std::string& in : {file("missing.f32"), dir.path()}) {
        SCOPED_TRACE(in);
        ProcessResult r = receiver({"--process", in, file("out.wav")});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.output, "can't read " + in + "\n");
        EXPECT_FALSE(fs::exists(file("out.wav")));
    }
}

TEST_F(Offline, OutputThatCannotBeWritten) {
    writeBytes(file("in.f32"), asBytes(voice(1000)));
    struct Case {
        std::string out;
        std::string message;
    };
    std::vector<Case> cases{
        {file("no/such/dir/out.wav"), "write failed: No such file or directory\n"}};
    if (fs::exists("/dev/full"))
        cases.push_back({"/dev/full", "write failed: No space left on device\n"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        ProcessResult r = receiver({"--process", file("in.f32"), c.out});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.output, c.message);
    }
}

// A recording whose WAV would overflow the 32-bit RIFF sizes is refused up
// front, without reading it (the file here is sparse) or creating the output.
TEST_F(Offline, RefusesRecordingsTooLongForWav) {
    int fd = open(file("huge.f32").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, (maxOfflineSamples + 1) * 4), 0);
    close(fd);
    ProcessResult r = receiver({"--process", file("huge.f32"), file("out.wav")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output.rfind("write failed: ", 0), 0u) << r.output;
    EXPECT_GT(r.output.size(), std::string("write failed: \n").size());
    EXPECT_EQ(r.output.find('\n'), r.output.size() - 1);
    EXPECT_FALSE(fs::exists(file("out.wav")));
}

// The names in a directory, sorted.
std::vector<std::string> listing(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A write, sync, close or rename that fails at any step of writing the
// output: the message and status 1, the previous output byte for byte as it
// was (or still no output), and no temporary file left behind.
TEST_F(Offline, FailureAtAnyStepKeepsThePreviousOutput) {
    writeBytes(file("good.f32"), asBytes(voice(20000)));
    ASSERT_EQ(receiver({"--process", file("good.f32"), file("out.wav")}).status, 0);
    const std::string previous = readBytes(file("out.wav"));
    std::vector<float> other = voice(30000);
    for (float& x : other)
        x *= 0.5f;
    writeBytes(file("in.f32"), asBytes(other));
    const std::vector<std::string> files = listing(dir.path());

    // A run without failures tells how many calls of each kind there are.
    const std::string program = testsupport::builtProgram("TunvoyReceiver");
    std::map<std::string, std::string> env{{"LD_PRELOAD", TUNVOY_FAILING_CALLS},
                                           {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
    const std::string counts = dir.path() + "-counts";
    env["TUNVOY_CALL_COUNTS"] = counts;
    ProcessResult dry =
        testsupport::run({program, "--process", file("in.f32"), file("dry.wav")}, env);
    ASSERT_EQ(dry.status, 0) << dry.output;
    fs::remove(file("dry.wav"));
    std::map<std::string, long> calls;
    {
        std::ifstream f(counts);
        std::string name;
        long n = 0;
        while (f >> name >> n)
            calls[name] = n;
    }
    fs::remove(counts);
    env.erase("TUNVOY_CALL_COUNTS");
    ASSERT_GE(calls["write"], 2); // at least the header, then the samples

    for (const auto& [call, n] : calls) {
        for (long at = 1; at <= n; ++at) {
            for (const std::string& out : {file("out.wav"), file("new.wav")}) {
                SCOPED_TRACE(call + " " + std::to_string(at) + " of " + std::to_string(n) + ", " +
                             out);
                env["TUNVOY_FAIL_CALL"] = call;
                env["TUNVOY_FAIL_AT"] = std::to_string(at);
                ProcessResult r =
                    testsupport::run({program, "--process", file("in.f32"), out}, env);
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.output, "write failed: Input/output error\n");
                EXPECT_EQ(r.errors, "");
                EXPECT_EQ(readBytes(file("out.wav")), previous);
                EXPECT_EQ(listing(dir.path()), files);
            }
        }
    }
}

// Writing over the input would destroy the recording: refused before
// anything is written, by path, through a link or under a second name.
TEST_F(Offline, OutputThatIsTheInputIsRefused) {
    const std::string take = asBytes(voice(5000));
    writeBytes(file("take.f32"), take);
    fs::create_symlink(file("take.f32"), file("link.f32"));
    fs::create_hard_link(file("take.f32"), file("second.f32"));
    for (const std::string& out :
         {file("take.f32"), file("link.f32"), file("second.f32"), dir.path() + "/./take.f32"}) {
        SCOPED_TRACE(out);
        ProcessResult r = receiver({"--process", file("take.f32"), out});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.output, "write failed: the output is the input file\n");
        EXPECT_EQ(readBytes(file("take.f32")), take);
        EXPECT_TRUE(fs::is_symlink(file("link.f32")));
    }
}

// The replaced output keeps its mode, and an output that is a symbolic link
// replaces the file it points to; a new output gets the usual mode.
TEST_F(Offline, ReplacedOutputKeepsItsModeAndLinks) {
    writeBytes(file("in.f32"), asBytes(voice(1000)));
    writeBytes(file("out.wav"), "old");
    fs::permissions(file("out.wav"),
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::create_symlink(file("out.wav"), file("link.wav"));
    ProcessResult r = receiver({"--process", file("in.f32"), file("link.wav")});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, line(file("link.wav"), 1000));
    EXPECT_TRUE(fs::is_symlink(file("link.wav")));
    EXPECT_EQ(readWav(file("out.wav")).frames, 1000);
    EXPECT_EQ(fs::status(file("out.wav")).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    const mode_t mask = umask(022);
    umask(mask);
    ASSERT_EQ(receiver({"--process", file("in.f32"), file("new.wav")}).status, 0);
    struct stat st {};
    ASSERT_EQ(stat(file("new.wav").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
}

// An endless input under a memory limit: an orderly failure line, not an
// abort, and no output.
TEST_F(Offline, OutOfMemoryIsAnOrderlyFailure) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' shadow memory does not fit an address-space limit";
#endif
    const std::string command = "ulimit -v 1500000 && exec '" +
                                testsupport::builtProgram("TunvoyReceiver") +
                                "' --process /dev/zero '" + file("out.wav") + "'";
    ProcessResult r = testsupport::run({"/bin/sh", "-c", command});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "write failed: Cannot allocate memory\n");
    EXPECT_EQ(r.errors, "");
    EXPECT_FALSE(fs::exists(file("out.wav")));
}

// The recording file is opened in every mode; offline it stays empty, and a
// file that cannot be opened costs no message.
TEST_F(Offline, RecordFileIsOpenedButNotWritten) {
    writeBytes(file("in.f32"), asBytes(voice(1000)));
    writeBytes(file("old.f32"), "keep");
    struct Case {
        std::string record;
        bool exists;
        std::uintmax_t size;
    };
    const Case cases[] = {
        {file("new.f32"), true, 0},
        {file("old.f32"), true, 4},
        {file("no/such/dir/rec.f32"), false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record);
        ProcessResult r =
            receiver({"--record", c.record, "--process", file("in.f32"), file("out.wav")});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.output, line(file("out.wav"), 1000));
        ASSERT_EQ(fs::exists(c.record), c.exists);
        if (c.exists) {
            EXPECT_EQ(fs::file_size(c.record), c.size);
        }
    }
}

} // namespace
