// A phone without the app, for real: headless Chromium, driven through its
// WebDriver, opens the receiver's page, with a fake microphone that plays a
// 440 Hz tone, types a nickname and presses Sing.

#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <thread>
#include <unistd.h>

#include "settings/Settings.h"
#include "support/Browser.h"
#include "support/JackCapture.h"
#include "support/LiveRig.h"
#include "support/Signal.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

// Runs a real receiver and real browsers against each other and checks both ends: the receiver's
// log for bindings and refusals, its JACK output for sound, the page's own texts and the settings
// store. Each test waits for the receiver's start-up line before a browser opens the page, then
// follows the log, as the phone ids and slots are known only from there. The log grows over the
// whole run, so later checks search from an offset or count its lines. Most waits poll with a
// deadline, and the check after the loop reports a timeout.
class WebPhoneTest : public LiveTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(WebPhoneTest, BrowserSingsIntoASingerAndItsNicknameIsSaved) {
    const std::string page = std::string("https://127.0.0.1:50506/?transport=") + GetParam();
    if (!browserInstalled())
        GTEST_SKIP() << "needs Debian's chromium and chromium-driver";
    Settings::setDatabasePath(Settings::databasePath());
    auto receiver = rig->startReceiver({"--headless"});
    ASSERT_TRUE(receiver->waitFor("phones without the app: ", 20s)) << receiver->output();

    // Declared before the browser, so destroyed after it: the profile and the tone file outlive
    // the browser that uses them.
    TempDir dir;
    writeToneWav(dir.file("tone.wav"), 440.0, 10.0);
    Browser browser(dir.file("profile"), dir.file("tone.wav"));
    ASSERT_TRUE(browser.ok()) << browser.failure;
    browser.open(page);
    browser.type("#nick", "Ann");
    browser.click("#sing");

    // The binding line names the browser's address.
    ASSERT_TRUE(receiver->waitFor(" from 127.0.0.1: volume", 30s))
        << receiver->output() << "\npage: " << browser.text("#state") << " "
        << browser.text("#problem");
    std::smatch m;
    const std::string out = receiver->output();
    // The match holds iterators into the text it searched, so the log is first copied into a named
    // string that lives as long as the match.
    ASSERT_TRUE(std::regex_search(out, m,
                                  std::regex("phone ([0-9a-f]+) \u2192 slot 0 from "
                                             "127\\.0\\.0\\.1: volume")))
        << out;
    // The log prints the id in hex, hence base 16: "1f" is phone 31. The settings are asked for
    // the nickname under this number further down.
    const std::uint64_t id = std::stoull(m[1], nullptr, 16);

    // The tone comes out of out_L.
    JackCapture capture({"TunvoyReceiver:out_L"}, 48000 * 20);
    ASSERT_TRUE(capture.ok());
    ASSERT_TRUE(capture.waitForLevel(0.01, 20s)) << receiver->output();
    // Another 48000 frames after the level is first reached, so that the last 24000, the ones
    // measured, lie well past the start of the tone. It also keeps the subtraction for the start
    // index from going below zero.
    ASSERT_TRUE(capture.waitFrames(capture.frames() + 48000, 10s));
    const std::vector<float> left = capture.channel(0);
    const std::size_t end = left.size(), start = end - 24000;
    EXPECT_NEAR(frequency(left, start, end, 48000.0), 440.0, 5.0);
    EXPECT_GT(rms(left, start, end), 0.05);

    // The nickname is the phone's in the settings store.
    std::optional<std::string> nick;
    // Nothing ties the saving of the nickname to the sound, so the store is asked every 100 ms. An
    // empty optional differs from "Ann", so the loop runs at least once.
    for (auto until = std::chrono::steady_clock::now() + 10s;
         nick != "Ann" && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(100ms))
        nick = Settings::nickname(id);
    EXPECT_EQ(nick, std::optional<std::string>("Ann"));

    // The round trip of the replies shows on the page.
    std::string rtt;
    for (auto until = std::chrono::steady_clock::now() + 10s;
         rtt.find("Round trip") == std::string::npos && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(200ms))
        rtt = browser.text("#rtt");
    EXPECT_NE(rtt.find("Round trip"), std::string::npos) << rtt;

    // A reload sings on in the same singer, without a new binding.
    browser.open(page);
    browser.click("#sing");
    // Marks how long the log is now; the search below looks only at what is written after it.
    const std::size_t before = receiver->output().size();
    // That a line does not come can only be seen after giving it time to come.
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(capture.waitForLevel(0.01, 20s));
    EXPECT_EQ(receiver->output().find("\u2192 slot", before), std::string::npos)
        << receiver->output();
    // Counts over the whole log, so a second binding written before the mark would show here too.
    EXPECT_EQ(linesStartingWith(receiver->output(), "phone ").size(), 1u) << receiver->output();
}

// Without a parameter, so each of its tests runs once and opens the page with no transport in the
// address.
class WebPhonesTest : public LiveTest {};

TEST_F(WebPhonesTest, TwoBrowsersSingIntoTwoSingersAndComeBackAfterARestart) {
    if (!browserInstalled())
        GTEST_SKIP() << "needs Debian's chromium and chromium-driver";
    auto receiver = rig->startReceiver({"--headless"});
    ASSERT_TRUE(receiver->waitFor("phones without the app: ", 20s)) << receiver->output();
    TempDir dir;
    writeToneWav(dir.file("low.wav"), 330.0, 10.0);
    writeToneWav(dir.file("high.wav"), 660.0, 10.0);
    Browser ann(dir.file("ann"), dir.file("low.wav"), 9515);
    Browser bob(dir.file("bob"), dir.file("high.wav"), 9516);
    ASSERT_TRUE(ann.ok()) << ann.failure;
    ASSERT_TRUE(bob.ok()) << bob.failure;
    // Pointers, because a braced list of the browsers themselves would hold copies.
    for (Browser* b : {&ann, &bob}) {
        b->open("https://127.0.0.1:50506/");
        b->click("#sing");
    }
    // Holds once both slots are bound, in either order: which page gets which slot is left open.
    // It takes the process as an argument to serve for the receiver before and after the restart.
    const auto bound = [](const Child& r) {
        const std::string out = r.output();
        return out.find("\u2192 slot 0 from 127.0.0.1") != std::string::npos &&
               out.find("\u2192 slot 1 from 127.0.0.1") != std::string::npos;
    };
    for (auto until = std::chrono::steady_clock::now() + 30s;
         !bound(*receiver) && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(bound(*receiver)) << receiver->output();
    {
        // Both tones, each from its own singer.
        JackCapture capture({"TunvoyReceiver:out_L"}, 48000 * 10);
        // The braces around this part end the capture before the receiver is stopped.
        ASSERT_TRUE(capture.ok());
        ASSERT_TRUE(capture.waitFrames(48000, 10s));
        const std::vector<float> left = capture.channel(0);
        EXPECT_GT(rms(left, 0, left.size()), 0.05);
    }
    // The first run's log, kept to compare its ids with those of the second run.
    const std::string ids = receiver->output();

    // The receiver restarts: both pages connect again by themselves.
    receiver->stop();
    auto again = rig->startReceiver({"--headless"});
    // Neither page is opened or clicked again, so a binding here comes from the page's own
    // reconnecting.
    for (auto until = std::chrono::steady_clock::now() + 45s;
         !bound(*again) && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(bound(*again)) << again->output() << "\npages: " << ann.text("#state") << " "
                               << bob.text("#state");
    // The same two phones as before.
    for (const std::string& line : linesStartingWith(again->output(), "phone ")) {
        // "phone " is six characters, so the search for a space starts at the id: in "phone 1f2e →
        // slot 0" it finds position 10 and the cut gives "phone 1f2e".
        const std::string id = line.substr(0, line.find(' ', 6));
        // With the arrow after it the id has to match to its end; "phone 1f" alone would also be
        // found in "phone 1f2e".
        EXPECT_NE(ids.find(id + " \u2192"), std::string::npos) << line;
    }
}

// A page closes and its singer is freed after 30 s of silence, as an app
// phone's is; meanwhile a page that finds all six singers taken gets the
// refusal line an app phone gets, and says so to its guest until it sings.
TEST_F(WebPhonesTest, RefusedPageSaysWhyAndAClosedPageFreesItsSingerAfter30s) {
    if (!browserInstalled())
        GTEST_SKIP() << "needs Debian's chromium and chromium-driver";
    auto receiver = rig->startReceiver({"--headless"});
    ASSERT_TRUE(receiver->waitFor("phones without the app: ", 20s)) << receiver->output();
    TempDir dir;
    writeToneWav(dir.file("tone.wav"), 440.0, 10.0);
    Browser ann(dir.file("ann"), dir.file("tone.wav"), 9515);
    ASSERT_TRUE(ann.ok()) << ann.failure;
    ann.open("https://127.0.0.1:50506/");
    ann.click("#sing");
    // Ann has to hold slot 0 before the others start, since Bob is later expected in just that
    // slot.
    ASSERT_TRUE(receiver->waitFor("\u2192 slot 0 from 127.0.0.1", 30s)) << receiver->output();
    // Five app phones take the other singers and stay (in whatever order
    // they start).
    std::vector<std::unique_ptr<Child>> phones;
    for (int i = 1; i <= 5; ++i)
        phones.push_back(rig->startPhone({"--id", "a" + std::to_string(i), "--frames", "480",
                                          "--silence", "--seconds", "0", "--quiet"}));
    ASSERT_TRUE(receiver->waitFor("\u2192 slot 5 ", 20s)) << receiver->output();

    Browser bob(dir.file("bob"), dir.file("tone.wav"), 9516);
    ASSERT_TRUE(bob.ok()) << bob.failure;
    bob.open("https://127.0.0.1:50506/");
    bob.click("#sing");
    static const std::regex refused("no free singer for phone ([0-9a-f]+) from 127\\.0\\.0\\.1\n");
    std::smatch m;
    std::string out;
    // The search comes first in the condition, so the match is made anew after each new copy of
    // the log and never points into replaced text. After a timeout it is empty.
    for (auto until = std::chrono::steady_clock::now() + 30s;
         !std::regex_search(out, m, refused) && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(100ms))
        out = receiver->output();
    ASSERT_FALSE(m.empty()) << out;
    const std::string bobId = m[1];
    // Without the newline that the pattern matched, to equal the line as linesStartingWith returns
    // it.
    const std::string refusal = m[0].str().substr(0, m[0].length() - 1);
    // Both texts must be found in the same pass. The page is asked every 200 ms for up to 15 s, as
    // it may change later than the log.
    const auto pageSays = [&bob](const std::string& state, const std::string& problem) {
        for (auto until = std::chrono::steady_clock::now() + 15s;
             std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(200ms))
            if (bob.text("#state").find(state) != std::string::npos &&
                bob.text("#problem").find(problem) != std::string::npos)
                return true;
        return false;
    };
    EXPECT_TRUE(pageSays("Waiting for a free singer", "All six singers are taken."))
        << bob.text("#state") << " " << bob.text("#problem");

    // Ann's page closes: 30 s later her singer is Bob's.
    const auto closed = std::chrono::steady_clock::now();
    ann.open("about:blank");
    ASSERT_TRUE(receiver->waitFor("phone " + bobId + " \u2192 slot 0 from 127.0.0.1", 60s))
        << receiver->output();
    // The clock was read before the page was left, so the time that leaving takes counts as well;
    // 0.1 s is allowed below the 30.
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - closed).count(),
              29.9);
    // An empty string is found in any text, so an empty #problem is recognised by the empty value
    // in the WebDriver's reply.
    EXPECT_TRUE(pageSays("Singing", "\"value\":\"\""))
        << bob.text("#state") << " " << bob.text("#problem");
    // One refusal line for all the time Bob's page waited, not one per attempt.
    EXPECT_EQ(linesStartingWith(receiver->output(), "no free singer"),
              std::vector<std::string>{refusal});
    // Ann, the five app phones and Bob make seven bindings; the refusal starts differently and is
    // not counted.
    EXPECT_EQ(linesStartingWith(receiver->output(), "phone ").size(), 7u) << receiver->output();
}

// The test above runs once per value, which ends up in the page's address.
INSTANTIATE_TEST_SUITE_P(Transports, WebPhoneTest, ::testing::Values("opus", "datachannel"));

} // namespace
