// The join card on the overlay of the real program (TunvoyReceiver,
// windowed) on a 1920 x 1080 screen under openbox without a compositor:
// a QR decoder (zbarimg, Debian's zbar-tools) reads the page's address off
// a screenshot of the whole screen while a singer is free; with six phones
// bound the card is gone, and once one of them has been silent for longer
// than the receiver waits before giving its singer away, it is back.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "UiTest.h"
#include "X11Desktop.h"
#include "live/PhoneRouter.h"
#include "support/LiveRig.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Child;
using uitest::X11Desktop;

constexpr char zbarimg[] = "/usr/bin/zbarimg";

struct Decoded {
    bool found = false;
    std::string text;
    int module = 0; // pixels a module of the code
};

// The width of a module of the QR code in `image`, from its top-left
// finder pattern: the first run of 7 dark modules after 4 light ones (the
// quiet zone), from the top down, whose middle column runs dark, light,
// dark, light, dark in modules of 1, 1, 3, 1 and 1 (the pattern's rings).
// 0 for none, and while the card is still fading in.
int moduleWidth(const QImage& image) {
    // White, as the quiet zone is once the card has faded in.
    auto light = [&](int x, int y) { return qGray(image.pixel(x, y)) > 240; };
    auto finderDown = [&](int x, int y, int m) {
        const int rings[] = {m, m, 3 * m, m, m};
        for (int i = 0; i < 5; ++i) {
            int run = 0;
            while (y < image.height() && light(x, y) == (i % 2 == 1)) {
                ++run;
                ++y;
            }
            if (run != rings[i])
                return false;
        }
        return true;
    };
    for (int y = 0; y < image.height(); ++y) {
        int lightRun = 0;
        for (int x = 0; x < image.width(); ++x) {
            if (light(x, y)) {
                ++lightRun;
                continue;
            }
            int end = x;
            while (end < image.width() && !light(end, y))
                ++end;
            const int dark = end - x;
            if (end < image.width() && dark >= 7 && dark % 7 == 0 && lightRun * 7 >= dark * 4 &&
                finderDown(x + dark / 2, y, dark / 7))
                return dark / 7;
            lightRun = 0;
            x = end - 1;
        }
    }
    return 0;
}

// The QR code that zbarimg finds on the overlay's part of the screen (the
// right edge's 420 pixels, top to bottom), if any. The control window,
// which shows the same code, stays out of it.
Decoded readOverlay(const testsupport::TempDir& dir) {
    const std::string shot = dir.file("overlay.png");
    const QImage image =
        QGuiApplication::primaryScreen()->grabWindow(0, 1920 - 420, 0, 420, 1080).toImage();
    if (!image.save(QString::fromStdString(shot)))
        return {};
    const auto result = testsupport::run({zbarimg, "--raw", "-q", shot}, {}, 30s);
    Decoded d;
    // Status 4: no symbol found.
    if (result.status != 0)
        return d;
    d.found = true;
    d.text = result.output.substr(0, result.output.find('\n'));
    d.module = moduleWidth(image);
    return d;
}

// The number of singer cards on the screen: their near-black backgrounds
// down the overlay's right part, 74 pixels apart from y 140.
int cardsShown(QPoint panel) {
    int n = 0;
    for (int i = 0; i < 6; ++i) {
        const QColor c = X11Desktop::screenPixel(panel + QPoint(370, 10 + 74 * i));
        if (c.red() < 40 && c.green() < 40 && c.blue() < 40)
            ++n;
    }
    return n;
}

TEST(JoinCardInTheProgram, ScannableWhileASingerIsFreeGoneWhileAllSixSing) {
    ASSERT_EQ(access(zbarimg, X_OK), 0) << "zbarimg is missing: tools/setup.sh test";
    ASSERT_EQ(access("/usr/bin/xterm", X_OK), 0) << "xterm is missing: tools/setup.sh test";
    testsupport::LiveRig rig;
    if (!rig.skipReason.empty())
        GTEST_SKIP() << rig.skipReason;
    ASSERT_EQ(rig.failure, "");
    X11Desktop desk("openbox", QSize(1920, 1080));
    ASSERT_EQ(desk.problem(), "");
    testsupport::TempDir shots;

    // The video below: a full-screen window of another client.
    Child video({"/usr/bin/xterm", "-fullscreen", "-bg", "#205080"}, {{"DISPLAY", desk.display()}});
    ASSERT_TRUE(uitest::waitUntil(
        [] {
            return X11Desktop::screenPixel({1900, 1060}) == QColor(0x20, 0x50, 0x80);
        },
        20000));
    setenv("LANGUAGE", "en", 1);
    auto receiver = rig.startReceiver({});
    ASSERT_NE(receiver->output().find("listening on udp :50505"), std::string::npos)
        << receiver->output();
    ASSERT_TRUE(receiver->waitFor("phones without the app: ", 20s)) << receiver->output();
    std::smatch m;
    const std::string out = receiver->output();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("phones without the app: (https://\\S+)")))
        << out;
    const std::string address = m[1];

    // No phone: the code is there, and reads as the page's address. Once
    // it has slid and faded in, its modules are 5 pixels wide or more.
    Decoded d;
    EXPECT_TRUE(
        uitest::waitUntil([&] { return (d = readOverlay(shots)).found && d.module >= 5; }, 30000))
        << receiver->output();
    EXPECT_EQ(d.text, address);
    EXPECT_GE(d.module, 5);
    std::printf("join card: %d pixels a module\n", d.module);
    X11Desktop::saveScreen("join-card-alone");
    // The window has the card's shape: beside it and below it, the video.
    const QPoint panel(1920 - 392, 140);
    const QColor videoColour(0x20, 0x50, 0x80);
    EXPECT_EQ(X11Desktop::screenPixel(panel + QPoint(13, 150)), videoColour);
    EXPECT_EQ(X11Desktop::screenPixel(panel + QPoint(200, 400)), videoColour);
    EXPECT_NE(X11Desktop::screenPixel(panel + QPoint(200, 150)), videoColour);

    // Six phones: every singer bound, no code.
    std::vector<std::unique_ptr<Child>> phones;
    for (int i = 1; i <= 6; ++i)
        phones.push_back(
            rig.startPhone({"--id", "c" + std::to_string(i), "--tone",
                            std::to_string(200 + 100 * i), "--seconds", "0", "--quiet"}));
    for (int i = 1; i <= 6; ++i)
        ASSERT_TRUE(receiver->waitFor("phone c" + std::to_string(i) + " ", 20s))
            << receiver->output();
    // Gone, not just unreadable: between the cards, where it was, the
    // video shows.
    auto gone = [&] {
        for (int gap = 0; gap < 5; ++gap)
            if (X11Desktop::screenPixel(panel + QPoint(200, 69 + 74 * gap)) != videoColour)
                return false;
        return cardsShown(panel) == 6 && !readOverlay(shots).found;
    };
    EXPECT_TRUE(uitest::waitUntil(gone, 30000))
        << cardsShown(panel) << " cards; " << readOverlay(shots).text;
    X11Desktop::saveScreen("join-card-six-singers");

    // One phone stops: its card goes at once, its singer is free once the
    // phone has been silent for PhoneRouter::staleMs, and the code is back.
    phones.back()->stop();
    const auto stopped = std::chrono::steady_clock::now();
    EXPECT_TRUE(uitest::waitUntil([&] { return cardsShown(panel) == 5; }, 20000));
    EXPECT_FALSE(readOverlay(shots).found);
    EXPECT_TRUE(uitest::waitUntil([&] { return (d = readOverlay(shots)).found && d.module >= 5; },
                                  static_cast<int>(PhoneRouter::staleMs) + 30000));
    EXPECT_EQ(d.text, address);
    std::printf("join card: %d pixels a module\n", d.module);
    // Below the five cards and in line with them (left edge at 26), once
    // it has slid in.
    auto dark = [&](QPoint p) {
        const QColor c = X11Desktop::screenPixel(panel + p);
        return c.red() < 40 && c.green() < 40 && c.blue() < 40;
    };
    EXPECT_TRUE(uitest::waitUntil([&] { return dark({26, 5 * 74 + 40}); }, 20000));
    EXPECT_EQ(X11Desktop::screenPixel(panel + QPoint(25, 5 * 74 + 40)), videoColour);
    EXPECT_EQ(X11Desktop::screenPixel(panel + QPoint(200, 5 * 74 - 5)), videoColour);
    // Not before the singer was free.
    EXPECT_GE(std::chrono::steady_clock::now() - stopped,
              std::chrono::milliseconds(PhoneRouter::staleMs));
    X11Desktop::saveScreen("join-card-five-singers");
    EXPECT_EQ(receiver->stop(), 128 + 15);
}

} // namespace
