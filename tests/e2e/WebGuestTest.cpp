// A guest's page, for real (headless Chromium): it says which singer the
// receiver made of the phone, in the colour of that singer's card, with the
// name; its "Mute me" and "Echo" act on that singer and no other; it is in
// German for a browser that asks for German, and fits a phone's 360 x 640
// screen without sideways scrolling.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <regex>
#include <thread>

#include "base/SingerColours.h"
#include "settings/Settings.h"
#include "support/Browser.h"
#include "support/JackCapture.h"
#include "support/LiveRig.h"
#include "support/SavedFloat.h"
#include "support/Signal.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
    for (auto until = std::chrono::steady_clock::now() + timeout;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms))
        if (done())
            return true;
    return done();
}

// The value of a WebDriver answer that holds a string (or a number, as
// its text).
std::string value(const std::string& answer) {
    std::smatch m;
    if (std::regex_search(answer, m, std::regex("\"value\":\"((?:[^\"\\\\]|\\\\.)*)\"")))
        return m[1];
    if (std::regex_search(answer, m, std::regex("\"value\":([-0-9.a-z]+)")))
        return m[1];
    return answer;
}

// "rgb(r, g, b)" of a singer's colour, as the page's computed style says it.
std::string cssColour(std::size_t slot) {
    const std::uint32_t c = singerColours[slot];
    return "rgb(" + std::to_string(c >> 16) + ", " + std::to_string((c >> 8) & 0xff) + ", " +
           std::to_string(c & 0xff) + ")";
}

struct Levels {
    double low = 0.0, high = 0.0; // the 330 Hz and the 660 Hz tone at out_L
};

// Both tones' levels over at least 0.45 s of out_L, after `settle` for a
// change (a fade, the hall's tail) to have its effect.
Levels levelsAtOut(std::chrono::milliseconds settle = 2000ms) {
    std::this_thread::sleep_for(settle);
    JackCapture capture({"TunvoyReceiver:out_L"}, 48000 * 4);
    if (!capture.ok() || !capture.waitFrames(36000, 10s))
        return {};
    const std::vector<float> left = capture.channel(0);
    // Near each tone: a browser's tone wanders by a fraction of a hertz.
    return {toneAmplitude(left, 48000, 330.0), toneAmplitude(left, 48000, 660.0)};
}

class WebGuestTest : public LiveTest {};

TEST_F(WebGuestTest, PageSaysWhichSingerItIsAndMutesAndEchoesThatSingerOnly) {
    if (!browserInstalled())
        GTEST_SKIP() << "needs Debian's chromium and chromium-driver";
    Settings::setDatabasePath(Settings::databasePath());
    auto receiver = rig->startReceiver({"--headless"});
    ASSERT_TRUE(receiver->waitFor("phones without the app: ", 20s)) << receiver->output();
    TempDir dir;
    writeToneWav(dir.file("low.wav"), 330.0, 10.0);
    writeToneWav(dir.file("high.wav"), 660.0, 10.0);

    // Bob's page takes the first singer, Ann's the second.
    Browser bob(dir.file("bob"), dir.file("high.wav"), 9516);
    ASSERT_TRUE(bob.ok()) << bob.failure;
    bob.open("https://127.0.0.1:50506/");
    bob.click("#sing");
    ASSERT_TRUE(receiver->waitFor("\u2192 slot 0 from 127.0.0.1", 30s)) << receiver->output();
    Browser ann(dir.file("ann"), dir.file("low.wav"), 9515);
    ASSERT_TRUE(ann.ok()) << ann.failure;
    ann.open("https://127.0.0.1:50506/");
    ann.type("#nick", "Ann");
    ann.click("#sing");
    ASSERT_TRUE(receiver->waitFor("\u2192 slot 1 from 127.0.0.1", 30s)) << receiver->output();

    // Each page names the singer its phone's binding line names.
    const auto slotOf = [&](Browser& b) {
        const std::string id = value(b.script("return localStorage.getItem('tunvoy.phoneId');"));
        std::smatch m;
        const std::string out = receiver->output();
        if (!std::regex_search(out, m, std::regex("phone " + id + " \u2192 slot ([0-5]) from")))
            return std::pair<std::uint64_t, int>{0, -1};
        return std::pair<std::uint64_t, int>{std::stoull(id, nullptr, 16), std::stoi(m[1])};
    };
    const auto [annId, annSlot] = slotOf(ann);
    const auto [bobId, bobSlot] = slotOf(bob);
    ASSERT_EQ(annSlot, 1) << receiver->output();
    ASSERT_EQ(bobSlot, 0) << receiver->output();
    EXPECT_TRUE(eventually([&] { return value(ann.text("#singer")) == "You are singer 2"; }))
        << ann.text("#singer") << " " << ann.text("#state");
    EXPECT_EQ(
        value(ann.script("return getComputedStyle(document.getElementById('singer')).color;")),
        cssColour(1));
    EXPECT_TRUE(eventually([&] { return value(ann.text("#singer-name")) == "Ann"; }))
        << ann.text("#singer-name");
    EXPECT_TRUE(eventually([&] { return value(bob.text("#singer")) == "You are singer 1"; }))
        << bob.text("#singer");
    EXPECT_EQ(
        value(bob.script("return getComputedStyle(document.getElementById('singer')).color;")),
        cssColour(0));
    EXPECT_EQ(value(bob.text("#singer-name")), "Phone 1"); // no nickname: the card's name
    EXPECT_EQ(value(ann.text("#mute")), "Mute me");

    const Levels both = levelsAtOut();
    ASSERT_GT(both.low, 0.02) << receiver->output();
    ASSERT_GT(both.high, 0.02) << receiver->output();

    // Ann mutes herself: her tone goes, Bob's stays; and comes back.
    ann.click("#mute");
    EXPECT_TRUE(eventually([&] { return value(ann.text("#mute")) == "Unmute me"; }));
    const Levels muted = levelsAtOut();
    EXPECT_LT(muted.low, both.low / 30.0);
    // Playing, against silenced: a loaded machine's browser lets its tone
    // wander by half (late packets concealed), a mute takes it below a
    // thirtieth.
    EXPECT_GT(muted.high, both.high / 6.0);
    EXPECT_EQ(value(bob.text("#mute")), "Mute me");
    ann.click("#mute");
    EXPECT_TRUE(eventually([&] { return value(ann.text("#mute")) == "Mute me"; }));
    const Levels back = levelsAtOut();
    EXPECT_GT(back.low, both.low / 6.0);

    // Whatever Bob's page says, it reaches no other singer than his: not a
    // wish that names Ann's singer, nor one that is no wish at all.
    bob.script("for (const m of ['mute 1 2', '{\"singer\":2,\"mute\":true}', 'mute 2', "
               "'echo 101', 'echo 5.5', 'echo -1']) channel.send(m);");
    const Levels afterForged = levelsAtOut();
    EXPECT_GT(afterForged.low, both.low / 6.0);
    EXPECT_GT(afterForged.high, both.high / 6.0);
    EXPECT_EQ(value(ann.text("#mute")), "Mute me");
    EXPECT_EQ(value(bob.text("#mute")), "Mute me");

    // Her echo: the slider to 70 saves 70 for her phone's reverb, and Bob's
    // phone keeps what it had (nothing saved).
    ann.script("const e = document.getElementById('echo'); e.value = '70';"
               "e.dispatchEvent(new Event('input')); e.dispatchEvent(new Event('change'));");
    EXPECT_TRUE(eventually([&] { return savedFloat("reverb", annId) == 70.0f; }))
        << receiver->output();
    EXPECT_EQ(savedFloat("reverb", bobId), std::nullopt);
    EXPECT_TRUE(eventually([&] { return value(ann.text("#echo-value")) == "70 %"; }));
    EXPECT_EQ(value(bob.text("#echo-value")), "20 %");
}

// A phone that asks for German, at a phone's size: the page is German
// (the window's words where they meet) and nothing is wider than the
// screen, before singing and with the singer's panel and a long name.
TEST_F(WebGuestTest, GermanPageOnAPhoneScreenFitsItsWidth) {
    if (!browserInstalled())
        GTEST_SKIP() << "needs Debian's chromium and chromium-driver";
    auto receiver = rig->startReceiver({"--headless"});
    ASSERT_TRUE(receiver->waitFor("phones without the app: ", 20s)) << receiver->output();
    TempDir dir;
    writeToneWav(dir.file("tone.wav"), 440.0, 10.0);
    Browser phone(dir.file("phone"), dir.file("tone.wav"), 9515, {"--accept-lang=de-DE,de"},
                  "\"mobileEmulation\":{\"deviceMetrics\":{\"width\":360,\"height\":640,"
                  "\"pixelRatio\":2.0,\"touch\":true}}");
    ASSERT_TRUE(phone.ok()) << phone.failure;
    phone.open("https://127.0.0.1:50506/");
    EXPECT_EQ(value(phone.script("return document.documentElement.lang;")), "de");
    EXPECT_EQ(value(phone.text("#sing")), "Singen");
    EXPECT_EQ(value(phone.text("label[for=nick]")), "Dein Name");
    EXPECT_EQ(value(phone.text("#state")), "Nicht verbunden");

    // Every control at least 44 px high, and no sideways scroll.
    const std::string fits =
        "const d = document.documentElement;"
        "const small = [...document.querySelectorAll('button, input')]"
        "  .filter((e) => e.offsetParent && e.getBoundingClientRect().height < 44)"
        "  .map((e) => e.id);"
        "return [innerWidth, d.scrollWidth, d.clientWidth, small.join(',')].join(' ');";
    EXPECT_EQ(value(phone.script(fits)), "360 360 360 ");
    phone.saveScreenshot("guest-page-de-360x640");

    phone.type("#nick", "WolfgangAmadeusMozartDerZweiteAusSalzbu");
    phone.click("#sing");
    EXPECT_TRUE(
        eventually([&] { return value(phone.text("#singer")) == "Du bist S\u00e4nger 1"; }, 30s))
        << phone.text("#singer") << " " << phone.text("#state") << "\n"
        << receiver->output();
    EXPECT_EQ(value(phone.text("#state")), "Du singst");
    EXPECT_EQ(value(phone.text("#mute")), "Stummschalten");
    EXPECT_EQ(value(phone.text("#echo-label")), "Hall 20 %");
    EXPECT_EQ(value(phone.text("#sing")), "Stopp");
    EXPECT_TRUE(eventually([&] {
        return value(phone.text("#singer-name")) == "WolfgangAmadeusMozartDerZweiteAusSalzbu";
    }));
    EXPECT_EQ(value(phone.script(fits)), "360 360 360 ");
    phone.saveScreenshot("guest-page-de-360x640-singing");
    phone.click("#mute");
    EXPECT_TRUE(
        eventually([&] { return value(phone.text("#mute")) == "Stummschaltung aufheben"; }));
}

} // namespace
