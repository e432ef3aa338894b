#include "audio/Engine.h"

#include <gtest/gtest.h>
#include <jack/metadata.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/HallReverb.h"
#include "audio/Singer.h"
#include "dsp/VoiceChain.h"
#include "net/JitterBuffer.h"
#include "support/JackCapture.h"
#include "support/JackServer.h"
#include "support/Signal.h"

namespace {

using namespace std::chrono_literals;
using testsupport::JackCapture;
using testsupport::JackServer;

constexpr std::int64_t block = 64;
const std::vector<std::string> outputs = {"TunvoyReceiver:out_L", "TunvoyReceiver:out_R"};

struct Pool {
    explicit Pool(double jitterMs) {
        for (std::int64_t slot = 0; slot < 6; ++slot) {
            owned.push_back(std::make_unique<Singer>(slot, 48000.0, jitterMs, 25.0));
            singers.push_back(owned.back().get());
        }
    }
    std::vector<std::unique_ptr<Singer>> owned;
    std::vector<Singer*> singers;
};

std::vector<float> tone(double hz, std::int64_t n, double amplitude = 0.3) {
    std::vector<float> x(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
        x[static_cast<std::size_t>(i)] = static_cast<float>(
            amplitude * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / 48000.0));
    }
    return x;
}

void writePackets(JitterBuffer& jb, const std::vector<float>& x) {
    for (std::size_t at = 0; at < x.size(); at += 240) {
        const std::size_t n = std::min<std::size_t>(240, x.size() - at);
        jb.write(static_cast<std::uint32_t>(at), x.data() + at, static_cast<std::int64_t>(n), 0.0);
    }
}

// A jitter buffer with a 200 ms fixed target that gets its whole stream
// (target + one block) before the singer is bound: the reader then plays it
// start to end without skips, so a second buffer and chain given the same
// stream reproduce the singer's voice exactly, block by block.
constexpr double prefillJitterMs = 200.0;
constexpr std::int64_t prefillFrames = 9600 + block;

std::vector<float> expectedVoice(const std::vector<float>& stream, std::int64_t frames) {
    JitterBuffer jb(48000.0, prefillJitterMs, 25.0);
    DriftFollower follower(48000.0, Singer::maxBlock);
    // The stream runs out within `frames`: the singer conceals the end.
    Concealment concealment(48000.0, Singer::maxBlock);
    ChainParams params;
    VoiceChain chain(params, 48000.0);
    writePackets(jb, stream);
    std::vector<float> y(static_cast<std::size_t>(frames));
    for (std::int64_t at = 0; at < frames; at += block) {
        follower.read(jb, y.data() + at, block, &concealment);
        chain.process(y.data() + at, block);
    }
    return y;
}

std::int64_t firstNonZero(const std::vector<float>& x) {
    const auto it = std::find_if(x.begin(), x.end(), [](float v) { return v != 0.0f; });
    return it == x.end() ? -1 : static_cast<std::int64_t>(it - x.begin());
}

float peak(const std::vector<float>& x, std::int64_t from, std::int64_t to) {
    float p = 0.0f;
    for (std::int64_t i = std::max<std::int64_t>(0, from);
         i < to && i < static_cast<std::int64_t>(x.size()); ++i) {
        p = std::max(p, std::fabs(x[static_cast<std::size_t>(i)]));
    }
    return p;
}

// How much of `expected` (whole blocks, in order) the capture holds from
// frame `start` on, sample for sample within `tolerance`. A loaded machine
// can make the dummy server lose or repeat a cycle (an xrun); the matcher
// steps over such a block and counts it, so the content must still match
// exactly everywhere else. Cycles that the capture itself missed while the
// engine played on are known from JACK's frame time (`missed`, per capture
// block): the matcher skips exactly those expected blocks there.
struct Match {
    std::int64_t blocks = 0; // expected blocks found
    std::int64_t first = -1; // expected block where the match began
    int glitches = 0;        // lost or inserted cycles stepped over
    std::int64_t missed = 0; // expected blocks that played in cycles the capture missed
};

// Capture frame 0 is the first frame of a cycle, and the engine renders in
// whole cycles, so blocks of the capture line up with the engine's blocks.
// The match starts at the capture's first non-zero block, which must equal
// one of the first expected non-zero blocks (a lost cycle can hide the very
// first one).
Match matchBlocks(const std::vector<float>& left, const std::vector<float>& right,
                  const std::vector<float>& expectL, const std::vector<float>& expectR,
                  float tolerance, const std::vector<std::int64_t>& missed) {
    const auto blockEqual = [&](std::int64_t c, std::int64_t j) {
        if (c < 0 || (c + 1) * block > static_cast<std::int64_t>(left.size()) ||
            (j + 1) * block > static_cast<std::int64_t>(expectL.size())) {
            return false;
        }
        for (std::int64_t i = 0; i < block; ++i) {
            const auto a = static_cast<std::size_t>(c * block + i);
            const auto b = static_cast<std::size_t>(j * block + i);
            if (std::fabs(left[a] - expectL[b]) > tolerance ||
                std::fabs(right[a] - expectR[b]) > tolerance) {
                return false;
            }
        }
        return true;
    };
    Match m;
    const std::int64_t onsetC = firstNonZero(left);
    const std::int64_t onsetJ = firstNonZero(expectL);
    if (onsetC < 0 || onsetJ < 0) {
        return m;
    }
    std::int64_t c = onsetC / block, j = onsetJ / block;
    const std::int64_t lastStart = j + 4;
    while (j <= lastStart && !blockEqual(c, j)) {
        ++j;
    }
    if (j > lastStart) {
        return m;
    }
    m.first = j;
    const std::int64_t total = static_cast<std::int64_t>(expectL.size()) / block;
    while (j < total) {
        if (blockEqual(c, j)) {
            ++m.blocks;
            ++c;
            ++j;
            continue;
        }
        const std::int64_t gap =
            c < static_cast<std::int64_t>(missed.size()) ? missed[static_cast<std::size_t>(c)] : 0;
        if (gap > 0 && blockEqual(c, j + gap)) {
            j += gap;
            m.missed += gap;
            ++m.glitches;
            continue;
        }
        bool found = false;
        for (std::int64_t step = 1; step <= 4 && !found; ++step) {
            for (std::int64_t dj = 0; dj <= step && !found; ++dj) {
                if (blockEqual(c + step - dj, j + dj)) {
                    c += step - dj;
                    j += dj;
                    found = true;
                }
            }
        }
        if (!found) {
            break;
        }
        ++m.glitches;
    }
    return m;
}

// Starts the engine. Under heavy load jackd may miss its 1 s deadline for
// taking a new client ("refused"); that is the machine, not the engine, so
// the start is tried again a few times.
std::unique_ptr<Engine> startEngine(const std::vector<Singer*>& singers,
                                    std::uint32_t bufferFrames) {
    for (int attempt = 0;; ++attempt) {
        auto engine = std::make_unique<Engine>(singers, bufferFrames);
        const std::string error = engine->start();
        if (error.empty()) {
            return engine;
        }
        if (attempt == 3 || error != "the JACK server refused the client") {
            ADD_FAILURE() << error;
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}

// Waits until channel 0 of the capture holds a non-zero sample and then
// `after` more frames; returns the index of that sample or -1.
std::int64_t waitForOnset(const JackCapture& capture, std::int64_t after) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::int64_t onset = firstNonZero(capture.channel(0));
        if (onset >= 0) {
            return capture.waitFrames(onset + after, 30s) ? onset : -1;
        }
        std::this_thread::sleep_for(5ms);
    }
    return -1;
}

TEST(EngineStartTest, WithoutAServerTheStatusIsDescribedInWords) {
    const std::string absent = "tunvoy-absent-" + std::to_string(getpid());
    setenv("JACK_DEFAULT_SERVER", absent.c_str(), 1);
    Pool pool(0.0);
    const std::uint32_t bufferFrames = 64;
    Engine engine(pool.singers, bufferFrames);
    EXPECT_EQ(engine.start(),
              "no JACK server is running (start jackd, or PipeWire with its JACK support)");
    unsetenv("JACK_DEFAULT_SERVER");
}

class EngineTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(server.ready()) << "jackd did not come up"; }
    JackServer server{48000};
    const std::uint32_t bufferFrames = 64;
};

TEST_F(EngineTest, WithoutPhonesTheOutputIsDigitalSilence) {
    Pool pool(0.0);
    const auto engine = startEngine(pool.singers, bufferFrames);
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->describeOutput(), "system @ 48000 Hz, io 64 frames, output ≈ 4.0 ms");
    JackCapture capture(outputs, 48000);
    ASSERT_TRUE(capture.ok());
    ASSERT_TRUE(capture.waitFrames(48000, 30s));
    EXPECT_EQ(peak(capture.channel(0), 0, 48000), 0.0f);
    EXPECT_EQ(peak(capture.channel(1), 0, 48000), 0.0f);
}

// Another client on the server that counts the pretty-names written (made
// or changed) and reads them back.
struct NameWatch {
    NameWatch() {
        jack_status_t status{};
        client = jack_client_open("name-watch", JackNoStartServer, &status);
        if (client == nullptr) {
            return;
        }
        jack_set_property_change_callback(
            client,
            [](jack_uuid_t, const char* key, jack_property_change_t change, void* self) {
                if (key != nullptr && std::string(key) == JACK_METADATA_PRETTY_NAME &&
                    change != PropertyDeleted) {
                    static_cast<NameWatch*>(self)->writes.fetch_add(1);
                }
            },
            this);
        jack_activate(client);
    }
    ~NameWatch() {
        if (client != nullptr) {
            jack_client_close(client);
        }
    }
    bool waitWrites(int n) const {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (writes.load() < n && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        return writes.load() == n;
    }
    std::string name(const std::string& port) const {
        jack_port_t* p = jack_port_by_name(client, port.c_str());
        char* value = nullptr;
        char* type = nullptr;
        if (p == nullptr ||
            jack_get_property(jack_port_uuid(p), JACK_METADATA_PRETTY_NAME, &value, &type) != 0) {
            return "(none)";
        }
        std::string text = value;
        jack_free(value);
        jack_free(type);
        return text;
    }
    jack_client_t* client = nullptr;
    std::atomic<int> writes{0};
};

// The ports' names are written by the engine's thread, once per name that
// changed; stop() closes the client (its ports leave the server while this
// process lives on) and nothing is written after it.
TEST_F(EngineTest, NamesAreWrittenOncePerChangeAndStopClosesTheClient) {
    NameWatch watch;
    ASSERT_NE(watch.client, nullptr);
    Pool pool(0.0);
    const auto engine = startEngine(pool.singers, bufferFrames);
    ASSERT_TRUE(engine);
    // The six new ports get their default names.
    ASSERT_TRUE(watch.waitWrites(6)) << watch.writes.load();
    EXPECT_EQ(watch.name("TunvoyReceiver:singer_1"), "Singer 1");

    engine->setSingerName(0, "Ada");
    engine->setSingerName(0, "Ada");
    engine->setSingerName(1, "Singer 2"); // its name already
    engine->setSingerName(2, "Bo");
    ASSERT_TRUE(watch.waitWrites(8)) << watch.writes.load();
    EXPECT_EQ(watch.name("TunvoyReceiver:singer_1"), "Ada");
    EXPECT_EQ(watch.name("TunvoyReceiver:singer_2"), "Singer 2");
    EXPECT_EQ(watch.name("TunvoyReceiver:singer_3"), "Bo");

    ASSERT_TRUE(engine->stop(5s));
    EXPECT_FALSE(engine->running());
    EXPECT_EQ(jack_port_by_name(watch.client, "TunvoyReceiver:out_L"), nullptr);
    const int before = watch.writes.load();
    engine->setSingerName(4, "Di");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(watch.writes.load(), before);
}

// Gives a port of the running server an alias, as the JACK bridge of a
// desktop sound server does for its devices.
bool setAlias(const char* port, const char* alias) {
    jack_status_t status{};
    jack_client_t* client = jack_client_open("alias", JackNoStartServer, &status);
    if (client == nullptr) {
        return false;
    }
    jack_port_t* p = jack_port_by_name(client, port);
    const bool done = p != nullptr && jack_port_set_alias(p, alias) == 0;
    jack_client_close(client);
    return done;
}

// The description reads the buffer size the server actually uses after the
// request (the dummy driver's playback latency is two buffers), and warns
// when the playback port that out_L feeds is a Bluetooth device. A buffer
// outside 16 to 4096 frames is asked for as the nearest of the two, so the
// shared server never runs at a period of a few frames.
TEST(EngineDescriptionTest, FollowsTheServerAndFlagsBluezPorts) {
    const std::string warning =
        "  \u26a0\ufe0f BLUETOOTH output adds 150-250 ms \u2014 use wired/built-in/HDMI speakers";
    struct Case {
        std::uint32_t bufferFrames;
        const char* alias; // for system:playback_1, or nullptr
        std::string text;
    };
    const Case cases[] = {
        {256, nullptr, "system @ 48000 Hz, io 256 frames, output \u2248 16.0 ms"},
        {0, nullptr, "system @ 48000 Hz, io 64 frames, output \u2248 4.0 ms"}, // asks nothing
        {1, nullptr, "system @ 48000 Hz, io 16 frames, output \u2248 1.0 ms"},
        {3, nullptr, "system @ 48000 Hz, io 16 frames, output \u2248 1.0 ms"},
        {15, nullptr, "system @ 48000 Hz, io 16 frames, output \u2248 1.0 ms"},
        {16, nullptr, "system @ 48000 Hz, io 16 frames, output \u2248 1.0 ms"},
        {4097, nullptr, "system @ 48000 Hz, io 4096 frames, output \u2248 256.0 ms"},
        {4294967295u, nullptr, "system @ 48000 Hz, io 4096 frames, output \u2248 256.0 ms"},
        {64, "bluez_output.00_1B_66_AA_BB_CC.1:playback_FL",
         "system @ 48000 Hz, io 64 frames, output \u2248 4.0 ms" + warning},
        {64, "alsa_output.usb-Focusrite_Scarlett:playback_FL",
         "system @ 48000 Hz, io 64 frames, output \u2248 4.0 ms"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        JackServer server(48000);
        ASSERT_TRUE(server.ready());
        if (c.alias != nullptr) {
            ASSERT_TRUE(setAlias("system:playback_1", c.alias));
        }
        Pool pool(0.0);
        const std::uint32_t bufferFrames = c.bufferFrames;
        const auto engine = startEngine(pool.singers, bufferFrames);
        ASSERT_TRUE(engine);
        EXPECT_EQ(engine->describeOutput(), c.text);
    }
}

// Plays a prefilled tone through singer 3 at the given reverb mix
// and returns the capture together with the singer's voice as computed
// outside the engine.
struct Played {
    std::vector<float> left, right, voice;
    std::vector<std::int64_t> missed; // per capture block: cycles the capture missed before it
    std::int64_t xruns = 0;           // reported to the capture by the server
};

Played playPrefilled(std::uint32_t bufferFrames, float reverbPercent, std::int64_t frames,
                     double hz = 440.0) {
    Pool pool(prefillJitterMs);
    Singer& singer = *pool.singers[3];
    singer.params.reverb.set(reverbPercent);
    const auto stream = tone(hz, prefillFrames);
    writePackets(singer.jb, stream);
    const auto engine = startEngine(pool.singers, bufferFrames);
    JackCapture capture(outputs, 3 * 48000);
    EXPECT_TRUE(capture.ok());
    singer.id = 42;
    const std::int64_t onset = waitForOnset(capture, frames + 2 * 4800);
    EXPECT_GE(onset, 0);
    const std::int64_t xruns = capture.xruns();
    Played p{capture.channel(0), capture.channel(1), expectedVoice(stream, frames), {}, xruns};
    for (std::int64_t c = 0; c * block < static_cast<std::int64_t>(p.left.size()); ++c) {
        p.missed.push_back(capture.cyclesMissedBefore(c * block));
    }
    return p;
}

TEST_F(EngineTest, DryVoiceLeavesBothPortsExactlyAsTheChainMadeIt) {
    const std::int64_t frames = 200 * block;
    const Played p = playPrefilled(bufferFrames, 0.0f, frames);
    const Match m = matchBlocks(p.left, p.right, p.voice, p.voice, 0.0f, p.missed);
    ASSERT_GE(m.first, 0) << "the capture does not start like the voice";
    EXPECT_GE(m.blocks, frames / block - m.first - m.missed - 8);
    // Every cycle stepped over is one the server reported as an xrun.
    EXPECT_LE(m.glitches, p.xruns);
    EXPECT_GT(peak(p.voice, 0, frames), 0.1f);
}

TEST_F(EngineTest, FullWetOutputIsTheReverbOfTheVoiceWithNoDryPart) {
    const std::int64_t frames = 400 * block;
    const Played p = playPrefilled(bufferFrames, 100.0f, frames);
    HallReverb reverb(48000);
    std::vector<float> wetL(static_cast<std::size_t>(frames)),
        wetR(static_cast<std::size_t>(frames));
    for (std::int64_t at = 0; at < frames; at += block) {
        const auto k = static_cast<std::size_t>(at);
        reverb.process(p.voice.data() + k, wetL.data() + k, wetR.data() + k, block);
    }
    const Match m = matchBlocks(p.left, p.right, wetL, wetR, 1e-6f, p.missed);
    ASSERT_GE(m.first, 0) << "the capture does not start like the reverb's answer";
    EXPECT_GE(m.blocks, frames / block - m.first - m.missed - 8);
    EXPECT_LE(m.glitches, p.xruns);
    EXPECT_GT(peak(wetL, 0, frames), 0.01f);
}

// Keeps a singer's jitter buffer near its target with a steady 440 Hz tone
// in 240-sample packets, paced by what the reader has consumed.
class Feeder {
  public:
    explicit Feeder(Singer& s) : singer(s), thread([this] { loop(); }) {}
    ~Feeder() {
        stop = true;
        thread.join();
    }

  private:
    void loop() {
        std::vector<float> packet(240);
        std::int64_t pos = 0;
        while (!stop) {
            const std::int64_t queued = singer.jb.queuedSamples();
            if (queued < singer.jb.targetSamples() + block + 100) {
                for (std::size_t i = 0; i < packet.size(); ++i) {
                    packet[i] = static_cast<float>(
                        0.3 * std::sin(2.0 * M_PI * 440.0 *
                                       static_cast<double>(pos + static_cast<std::int64_t>(i)) /
                                       48000.0));
                }
                singer.jb.write(static_cast<std::uint32_t>(pos), packet.data(), 240, 0.0);
                pos += 240;
            } else {
                std::this_thread::sleep_for(1ms);
            }
        }
    }
    Singer& singer;
    std::atomic<bool> stop{false};
    std::thread thread;
};

TEST_F(EngineTest, MixChangeIsHeardWithinOneBlockWithoutAClick) {
    Pool pool(100.0);
    Singer& singer = *pool.singers[1];
    singer.params.reverb.set(0.0f);
    const auto engine = startEngine(pool.singers, bufferFrames);
    ASSERT_TRUE(engine);
    JackCapture capture(outputs, 20 * 48000);
    ASSERT_TRUE(capture.ok());
    singer.id = 7;
    Feeder feeder(singer);

    // Wait until the voice has played steadily for 100 ms.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    float level = 0.0f;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto left = capture.channel(0);
        const auto n = static_cast<std::int64_t>(left.size());
        level = peak(left, n - 4800, n);
        if (level > 0.05f && peak(left, n - 4800, n - 2400) > 0.05f) {
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_GT(level, 0.05f);

    const std::int64_t before = capture.frames();
    singer.params.reverb.set(100.0f);
    singer.applyReverb();
    const std::int64_t after = capture.frames();
    // Every block recorded before the store was rendered before it; the
    // cycle after the one in progress when `after` was read starts after it,
    // so the ramp is over by after + 2 blocks. The wet answer begins only
    // after the 30 ms pre-delay, so the next 1000 frames hold nothing.
    const std::int64_t done = after + 2 * block;
    ASSERT_TRUE(capture.waitFrames(done + 1000, 30s));
    const auto left = capture.channel(0);
    const float playing = peak(left, before - 4800, before);
    EXPECT_GT(playing, 0.05f);
    EXPECT_LE(peak(left, before, done), 1.05f * playing);
    EXPECT_LT(peak(left, done, done + 1000), 0.01f * playing);
}

TEST(EngineRateTest, ServerAt44100HzPlaysTheToneAtItsPitch) {
    JackServer server(44100);
    ASSERT_TRUE(server.ready());
    const std::uint32_t bufferFrames = 64;
    const std::int64_t frames = 200 * block;
    const Played p = playPrefilled(bufferFrames, 0.0f, frames, 1000.0);
    const std::int64_t onset = firstNonZero(p.left);
    ASSERT_GE(onset, 0);
    // The steady middle of the tone.
    const double hz = testsupport::frequency(p.left, static_cast<std::size_t>(onset + 1000),
                                             static_cast<std::size_t>(onset + 7000), 44100.0);
    EXPECT_NEAR(hz, 1000.0, 2.0); // unresampled it would be 1088 Hz
}

} // namespace

namespace {

// PIPEWIRE_LATENCY is set from --buffer, brought within 16 to 4096 frames
// as the JACK request is, before the first open when the user has not set
// it, and a value of the user's own is left alone.
TEST(EnginePipeWireTest, LatencyVariableIsSetBeforeTheOpenUnlessTheUserSetIt) {
    const std::string absent = "tunvoy-absent-" + std::to_string(getpid());
    setenv("JACK_DEFAULT_SERVER", absent.c_str(), 1);
    struct Case {
        const char* before; // nullptr: unset
        std::uint32_t bufferFrames;
        const char* after; // nullptr: still unset
    };
    const Case cases[] = {
        {nullptr, 64, "64/48000"},       {nullptr, 256, "256/48000"},
        {nullptr, 3, "16/48000"},        {nullptr, 4097, "4096/48000"},
        {nullptr, 0, nullptr},           {"1024/48000", 64, "1024/48000"},
        {"1024/48000", 3, "1024/48000"}, {"", 64, ""}, // set, though empty: the user's
    };
    for (const Case& c : cases) {
        if (c.before != nullptr) {
            setenv("PIPEWIRE_LATENCY", c.before, 1);
        } else {
            unsetenv("PIPEWIRE_LATENCY");
        }
        Pool pool(0.0);
        Engine engine(pool.singers, c.bufferFrames);
        EXPECT_FALSE(engine.start().empty()); // no server: the open was tried
        const char* now = std::getenv("PIPEWIRE_LATENCY");
        if (c.after == nullptr) {
            EXPECT_EQ(now, nullptr) << now;
            continue;
        }
        ASSERT_NE(now, nullptr);
        EXPECT_STREQ(now, c.after);
    }
    unsetenv("PIPEWIRE_LATENCY");
    unsetenv("JACK_DEFAULT_SERVER");
}

// A client with physical playback ports stands for a sound card that can be
// unplugged.
struct Card {
    explicit Card(const char* name) {
        jack_status_t status{};
        client = jack_client_open(name, JackNoStartServer, &status);
        if (client == nullptr) {
            return;
        }
        for (const char* port : {"playback_1", "playback_2"}) {
            ports.push_back(
                jack_port_register(client, port, JACK_DEFAULT_AUDIO_TYPE,
                                   JackPortIsInput | JackPortIsPhysical | JackPortIsTerminal, 0));
        }
        jack_activate(client);
    }
    ~Card() { unplug(); }
    // As jackd removes a client that dies: deactivated first (its ports are
    // told as gone, their names stay), then closed. closeAfter holds the
    // first state for some looks of the engine's thread.
    void unplug(std::chrono::milliseconds closeAfter = std::chrono::milliseconds(0)) {
        if (client != nullptr) {
            jack_deactivate(client);
            std::this_thread::sleep_for(closeAfter);
            jack_client_close(client);
            client = nullptr;
        }
    }
    jack_client_t* client = nullptr;
    std::vector<jack_port_t*> ports;
};

// A client of the test's own that looks at and changes connections by hand.
struct Patchbay {
    Patchbay() {
        jack_status_t status{};
        client = jack_client_open("patchbay", JackNoStartServer, &status);
    }
    ~Patchbay() {
        if (client != nullptr) {
            jack_client_close(client);
        }
    }
    int connections(const char* from, const char* to) const {
        int n = 0;
        if (const char** c =
                jack_port_get_all_connections(client, jack_port_by_name(client, from))) {
            for (int i = 0; c[i] != nullptr; ++i) {
                n += std::string(c[i]) == to;
            }
            jack_free(c);
        }
        return n;
    }
    // Polls until `from` is connected to `to` (or not), at most 5 s.
    bool waitConnected(const char* from, const char* to, bool connected) const {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while ((connections(from, to) > 0) != connected) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    jack_client_t* client = nullptr;
};

// A device that goes away while out_L feeds it is replaced by the first
// playback device there is, once; connections changed by hand stay as the
// user left them.
TEST(EngineDeviceTest, LostDeviceIsReplacedAndHandMadeConnectionsStay) {
    JackServer server(48000);
    ASSERT_TRUE(server.ready());
    Pool pool(0.0);
    std::atomic<int> described{0};
    std::mutex mutex;
    std::string lastOutput;
    auto engine = std::make_unique<Engine>(pool.singers, 64);
    EngineEvents events;
    events.output = [&](const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        lastOutput = text;
        ++described;
    };
    ASSERT_EQ(engine->start(events), "");
    Patchbay patch;
    ASSERT_NE(patch.client, nullptr);
    const char* outL = "TunvoyReceiver:out_L";
    const char* outR = "TunvoyReceiver:out_R";
    ASSERT_TRUE(patch.waitConnected(outL, "system:playback_1", true));

    // The user moves the outputs to a USB card by hand: nothing is undone.
    Card card("usbcard");
    ASSERT_NE(card.client, nullptr);
    ASSERT_EQ(jack_disconnect(patch.client, outL, "system:playback_1"), 0);
    ASSERT_EQ(jack_disconnect(patch.client, outR, "system:playback_2"), 0);
    ASSERT_EQ(jack_connect(patch.client, outL, "usbcard:playback_1"), 0);
    ASSERT_EQ(jack_connect(patch.client, outR, "usbcard:playback_2"), 0);
    ASSERT_TRUE(patch.waitConnected(outL, "usbcard:playback_1", true));
    std::this_thread::sleep_for(300ms); // several looks of the engine's thread
    EXPECT_EQ(patch.connections(outL, "system:playback_1"), 0);
    EXPECT_EQ(described.load(), 0);

    // The card is unplugged: the outputs go back to the first device.
    card.unplug(300ms);
    EXPECT_TRUE(patch.waitConnected(outL, "system:playback_1", true));
    EXPECT_TRUE(patch.waitConnected(outR, "system:playback_2", true));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (described.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(described.load(), 1);
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(lastOutput, "system @ 48000 Hz, io 64 frames, output \u2248 4.0 ms");
    }

    // Another card appearing later changes nothing: out_L has its device.
    Card other("hdmi");
    ASSERT_NE(other.client, nullptr);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(patch.connections(outL, "hdmi:playback_1"), 0);
    EXPECT_EQ(patch.connections(outL, "system:playback_1"), 1);
    EXPECT_EQ(described.load(), 1);
    engine.reset();
}

} // namespace
