// The host page through the real executable: its link line and key file,
// the refusals (curl), and a host's phone for real (headless Chromium)
// moving a singer's volume, muting it, freeing it for a waiting phone,
// seen by a second host page, at a phone's screen size.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <thread>

#include "settings/Settings.h"
#include "support/Browser.h"
#include "support/JackCapture.h"
#include "support/LiveRig.h"
#include "support/SavedFloat.h"
#include "support/Signal.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

class HostPageTest : public LiveTest {
  protected:
    // Starts the receiver headless and reads the host page's link.
    void startReceiver() {
        receiver = rig->startReceiver({"--headless"});
        ASSERT_TRUE(receiver->waitFor("host page: ", 20s)) << receiver->output();
        ASSERT_TRUE(receiver->waitFor("\n", 1s));
        std::smatch m;
        const std::string out = receiver->output();
        ASSERT_TRUE(std::regex_search(
            out, m, std::regex("host page: (https://[^ \n]+/host#([A-Za-z0-9_-]+))\n")))
            << out;
        link = m[1];
        key = m[2];
    }
    // One request to the host routes through curl; the status.
    int request(const std::string& path, const std::string& sentKey, const std::string& body = {},
                const std::string& from = {}) const {
        std::vector<std::string> argv{"/usr/bin/curl", "-sk", "--max-time",  "20", "-o",
                                      "/dev/null",     "-w",  "%{http_code}"};
        if (!sentKey.empty()) {
            argv.push_back("-H");
            argv.push_back("X-Host-Key: " + sentKey);
        }
        if (!from.empty()) {
            argv.push_back("--interface");
            argv.push_back(from);
        }
        if (!body.empty()) {
            argv.push_back("--data-binary");
            argv.push_back(body);
        }
        argv.push_back("https://127.0.0.1:50506" + path);
        return std::atoi(run(argv, {}, 30s).output.c_str());
    }
    // Phones a1 to a6 (a1 sings a tone, the others silence), each bound
    // before the next starts, so a1 is slot 0 and aN slot N-1.
    void startPhones() {
        for (int i = 1; i <= 6; ++i) {
            std::vector<std::string> args{
                "--id", "a" + std::to_string(i), "--frames", "480", "--seconds", "0", "--quiet"};
            if (i == 1) {
                args.insert(args.end(), {"--tone", "440", "--amplitude", "0.1"});
            } else {
                args.push_back("--silence");
            }
            phones.push_back(rig->startPhone(args));
            ASSERT_TRUE(receiver->waitFor(
                "phone a" + std::to_string(i) + " \u2192 slot " + std::to_string(i - 1), 20s))
                << receiver->output();
        }
    }
    std::unique_ptr<Child> receiver;
    std::vector<std::unique_ptr<Child>> phones;
    std::string link, key;
};

// The value of a WebDriver answer ({"value":...}) as text.
std::string valueOf(const std::string& answer) {
    std::smatch m;
    if (std::regex_search(answer, m, std::regex("\"value\":(\"([^\"]*)\"|[^,}]*)")))
        return m[2].matched ? std::string(m[2]) : std::string(m[1]);
    return {};
}

// Polls `js` (a function body returning a value) until its value is
// `wanted`, at most `within`.
bool pageSays(Browser& b, const std::string& js, const std::string& wanted,
              std::chrono::milliseconds within = 15s) {
    for (auto until = std::chrono::steady_clock::now() + within;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms))
        if (valueOf(b.script(js)) == wanted)
            return true;
    return false;
}

double outDb(JackCapture& capture) {
    EXPECT_TRUE(capture.waitFrames(capture.frames() + 24000, 10s));
    const std::vector<float> x = capture.channel(0);
    return 20.0 * std::log10(rms(x, x.size() - 24000, x.size()) + 1e-12);
}

TEST_F(HostPageTest, LinkLineKeyFileAndRefusals) {
    startReceiver();
    // Right after the page's own line.
    const std::vector<std::string> out = lines(receiver->output());
    const auto page = std::find_if(out.begin(), out.end(), [](const std::string& l) {
        return l.rfind("phones without the app: https://", 0) == 0;
    });
    ASSERT_NE(page, out.end());
    ASSERT_NE(page + 1, out.end());
    EXPECT_EQ(*(page + 1), "host page: " + page->substr(24) + "host#" + key);
    EXPECT_GE(key.size() * 6, 128u);

    const std::string file = rig->home.path() + "/config/tunvoy/host.key";
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(file);
    std::string kept;
    std::getline(in, kept);
    EXPECT_EQ(kept, key);

    phones.push_back(rig->startPhone(
        {"--id", "b1", "--frames", "480", "--silence", "--seconds", "0", "--quiet"}));
    ASSERT_TRUE(receiver->waitFor("phone b1 \u2192 slot 0", 20s)) << receiver->output();
    const std::string quieter = "what=volume&slot=0&phone=b1&value=-6";
    EXPECT_EQ(request("/host", ""), 200);
    EXPECT_EQ(request("/host/change", "", quieter), 403);
    EXPECT_EQ(request("/host/events", ""), 403);
    std::string wrong = key;
    wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
    EXPECT_EQ(request("/host/change", wrong, quieter), 403);
    // Ten wrong keys from one address in a minute: the eleventh is too many.
    for (int i = 1; i <= 10; ++i)
        EXPECT_EQ(request("/host/change", wrong, quieter, "127.0.0.3"), 403) << i;
    EXPECT_EQ(request("/host/change", wrong, quieter, "127.0.0.3"), 429);
    EXPECT_EQ(request("/host/change", key, quieter, "127.0.0.3"), 429);
    receiver->stop();
    Settings::setDatabasePath(Settings::databasePath()); // read the file again
    EXPECT_EQ(savedFloat("volume", 0xb1), std::nullopt) << "nothing changed";

    // The key is made once: the same link at the next start.
    const std::string before = key;
    startReceiver();
    EXPECT_EQ(key, before);
    EXPECT_EQ(request("/host/change", key, quieter, "127.0.0.2"), 200);
}

TEST_F(HostPageTest, AHostsPhoneRunsTheSingers) {
    if (!browserInstalled())
        GTEST_SKIP() << "needs Debian's chromium and chromium-driver";
    Settings::setDatabasePath(Settings::databasePath());
    startReceiver();
    startPhones();
    // A seventh phone waits for a singer.
    phones.push_back(rig->startPhone(
        {"--id", "a7", "--frames", "480", "--silence", "--seconds", "0", "--quiet"}));
    ASSERT_TRUE(receiver->waitFor("no free singer for phone a7", 20s)) << receiver->output();

    TempDir dir;
    writeToneWav(dir.file("tone.wav"), 440.0, 5.0);
    Browser host(dir.file("host"), dir.file("tone.wav"), 9515);
    Browser second(dir.file("second"), dir.file("tone.wav"), 9516);
    ASSERT_TRUE(host.ok()) << host.failure;
    ASSERT_TRUE(second.ok()) << second.failure;
    // A phone's screen: 360 x 640 CSS pixels, touch, its own viewport.
    host.devtools("Emulation.setDeviceMetricsOverride",
                  "{\"width\":360,\"height\":640,\"deviceScaleFactor\":2,\"mobile\":true}");
    // The namespace has the loopback only (the link names the .local host).
    const std::string here = "https://127.0.0.1:50506/host#" + key;
    host.open(here);
    second.open(here);
    const std::string cards = "return document.querySelectorAll('.card[id^=singer]').length";
    ASSERT_TRUE(pageSays(host, cards, "6")) << host.text("#problem") << receiver->output();
    ASSERT_TRUE(pageSays(second, cards, "6")) << second.text("#problem");

    // Fits the phone's width, every control a thumb's height.
    EXPECT_EQ(valueOf(host.script("return innerWidth")), "360");
    EXPECT_EQ(valueOf(host.script("var d = document.documentElement;"
                                  "return d.scrollWidth + ' ' + d.clientWidth")),
              "360 360");
    EXPECT_EQ(valueOf(host.script(
                  "var low = [];"
                  "document.querySelectorAll('button, input[type=range], input.name, label.switch')"
                  ".forEach(function (e) { var h = e.getBoundingClientRect().height;"
                  " if (h < 44) low.push(e.className + ' ' + h); });"
                  "return low.join(';')")),
              "");
    // The volume slider, moved: saved, and out_L follows by the same dB.
    JackCapture capture({"TunvoyReceiver:out_L"}, 48000 * 120);
    ASSERT_TRUE(capture.ok());
    ASSERT_TRUE(capture.waitForLevel(0.005, 20s)) << receiver->output();
    const double before = outDb(capture);
    const auto slide = [](Browser& b, int slot, const std::string& what, double value) {
        return b.script("var i = document.querySelector('#singer" + std::to_string(slot) + " ." +
                        what + "'); i.value = " + std::to_string(value) +
                        "; i.dispatchEvent(new Event('input', {bubbles: true}));"
                        "return Date.now()");
    };
    slide(host, 0, "volume", 0.0);
    std::optional<float> saved;
    for (auto until = std::chrono::steady_clock::now() + 15s;
         saved != 0.0f && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(100ms))
        saved = savedFloat("volume", 0xa1);
    EXPECT_EQ(saved, std::optional<float>(0.0f));
    std::this_thread::sleep_for(300ms);
    const double after = outDb(capture);
    EXPECT_NEAR(after - before, -6.0, 1.0) << before << " -> " << after;

    // The second page sees each change; how long it took, in the pages'
    // own clock.
    std::vector<double> delays;
    for (const double v : {3.0, -4.0, 12.0, 1.0}) {
        second.script("window.seen = 0; var i = document.querySelector('#singer1 .volume');"
                      "var t = setInterval(function () { if (Number(i.value) === " +
                      std::to_string(v) +
                      ") { window.seen = Date.now(); clearInterval(t); } }, 5); return 0");
        const double sent = std::atof(valueOf(slide(host, 1, "volume", v)).c_str());
        ASSERT_TRUE(pageSays(second, "return window.seen > 0", "true", 10s)) << v;
        delays.push_back(std::atof(valueOf(second.script("return window.seen")).c_str()) - sent);
    }
    std::sort(delays.begin(), delays.end());
    std::printf("a change on one host page shown on another after %.0f to %.0f ms\n",
                delays.front(), delays.back());
    EXPECT_LT(delays[delays.size() / 2], 500.0);

    // Mute silences the singer at out_L; un-mute brings it back as it was.
    host.click("#singer0 .mute");
    std::this_thread::sleep_for(500ms);
    EXPECT_LT(outDb(capture), after - 40.0);
    EXPECT_TRUE(
        pageSays(second, "return document.querySelector('#singer0 .mute').className", "mute on"));
    host.click("#singer0 .mute");
    std::this_thread::sleep_for(500ms);
    EXPECT_NEAR(outDb(capture), after, 1.0);

    // Freed: the waiting phone takes that singer at once.
    const std::size_t offset = receiver->output().size();
    host.click("#singer3 .free");
    EXPECT_TRUE(waitForAfter(*receiver, "phone a7 \u2192 slot 3", offset, 10s))
        << receiver->output().substr(offset);
    EXPECT_TRUE(pageSays(second,
                         "var c = document.querySelector('#singer3');"
                         "return c ? c.dataset.phone : ''",
                         "a7"));
    // The phone that took it starts unmuted.
    EXPECT_TRUE(
        pageSays(second, "return document.querySelector('#singer3 .mute').className", "mute"));

    // Four host pages open (the two browsers and two more streams) beside
    // six singers: the statistics lines count no underrun meanwhile that the
    // machine's load does not explain.
    std::vector<std::unique_ptr<Child>> streams;
    for (int i = 0; i < 2; ++i)
        streams.push_back(std::make_unique<Child>(
            std::vector<std::string>{"/usr/bin/curl", "-skN", "-H", "X-Host-Key: " + key,
                                     "https://127.0.0.1:50506/host/events"}));
    for (auto& st : streams)
        ASSERT_TRUE(st->waitFor("data: {", 10s));
    const std::size_t from = receiver->output().size();
    const std::int64_t xrunsBefore = capture.xruns();
    std::this_thread::sleep_for(5s);
    const std::int64_t late = capture.xruns() - xrunsBefore;
    const std::string stats = receiver->output().substr(from);
    std::size_t lines = 0, underrunLines = 0;
    for (const std::string& l : linesStartingWith(stats, "[")) {
        ++lines;
        underrunLines += l.find("underruns 0") == std::string::npos ? 1 : 0;
    }
    EXPECT_GE(lines, 24u) << stats;
    std::printf("four host pages, six singers, 5 s: %zu of %zu statistics lines with underruns, "
                "%lld late cycles of the JACK server\n",
                underrunLines, lines, static_cast<long long>(late));
    // An underrun in a cycle that the server itself ran late is the loaded
    // machine's (the audio thread did not get the processor); with none, the
    // pages' cost would be the cause.
    if (late == 0) {
        EXPECT_EQ(underrunLines, 0u) << stats;
    }
}

} // namespace
