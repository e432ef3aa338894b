// The overlay of the real program (TunvoyReceiver, windowed) over another
// client's window, with simulated phones singing: under openbox without a
// compositor, what lies around, between and below the cards on the screen
// is that other client's window, whichever of the two started first.

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "UiTest.h"
#include "X11Desktop.h"
#include "support/LiveRig.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Child;
using uitest::X11Desktop;

// A full-screen xterm of one colour: a window of another client, repainted
// by that client whenever a part of it is uncovered.
std::unique_ptr<Child> fullScreenXterm(const X11Desktop& desk, const char* colour) {
    return std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/xterm", "-fullscreen", "-bg", colour},
        std::map<std::string, std::string>{{"DISPLAY", desk.display()}});
}

// The first number after `label` in xwininfo's text, or -1.
int field(const std::string& text, const std::string& label) {
    const auto at = text.find(label);
    if (at == std::string::npos)
        return -1;
    std::istringstream in(text.substr(at + label.size()));
    int value = -1;
    in >> value;
    return value;
}

// A card's near-black background (nothing is blended without a compositor).
bool cardColour(const QColor& c) {
    return c.red() < 40 && c.green() < 40 && c.blue() < 40;
}

TEST(OverlayInTheProgram, ShowsAnotherClientsWindowAroundItsCardsWithoutACompositor) {
    ASSERT_EQ(access("/usr/bin/xterm", X_OK), 0) << "xterm is missing: tools/setup.sh test";
    // The network namespace comes first: Xvfb and every client live in it.
    testsupport::LiveRig rig;
    if (!rig.skipReason.empty())
        GTEST_SKIP() << rig.skipReason;
    ASSERT_EQ(rig.failure, "");
    X11Desktop desk("openbox");
    ASSERT_EQ(desk.problem(), "");

    // The video (a red full-screen xterm) runs before the receiver starts.
    auto red = fullScreenXterm(desk, "#ff0000");
    ASSERT_TRUE(uitest::waitUntil([] {
        return X11Desktop::screenPixel({100, 500}) == QColor(Qt::red) &&
               X11Desktop::screenPixel({1590, 990}) == QColor(Qt::red);
    }));
    setenv("LANGUAGE", "en", 1); // the overlay's title, which finds it, in English
    // The page for phones without the app off: no join card below the cards.
    auto receiver = rig.startReceiver({"--web-port", "0"});
    ASSERT_NE(receiver->output().find("listening on udp :50505"), std::string::npos)
        << receiver->output();
    unsigned long overlay = 0;
    ASSERT_TRUE(uitest::waitUntil(
        [&] { return (overlay = desk.windowTitled("\"Tunvoy overlay\"")) != 0; }, 20000))
        << receiver->output();
    EXPECT_FALSE(desk.compositorOwner());

    const auto info = desk.x("xwininfo", {"-id", std::to_string(overlay)});
    const QPoint panel(field(info.output, "Absolute upper-left X:"),
                       field(info.output, "Absolute upper-left Y:"));
    ASSERT_EQ(panel, QPoint(1600 - 392, 140)) << info.output;
    // The screen as the X server holds it, which is what a monitor shows (a
    // copy of the root window with its children). Not xwd: it puts its
    // picture together from each window's own rectangle, shapes left out.
    auto at = [&](QPoint p) { return X11Desktop::screenPixel(panel + p); };

    // No phone: nothing of the panel shows.
    EXPECT_TRUE(uitest::waitUntil([&] { return at({190, 210}) == QColor(Qt::red); }));

    // Two phones singing: cards 354 x 64 at x 26, y 0 and y 74 of the panel.
    auto first = rig.startPhone({"--id", "b1", "--tone", "300", "--seconds", "0", "--quiet"});
    auto second = rig.startPhone({"--id", "b2", "--tone", "500", "--seconds", "0", "--quiet"});
    ASSERT_TRUE(receiver->waitFor("phone b2 ", 20s)) << receiver->output();

    // Inside the cards, the card; between them, below the last, beside
    // them, in the panel's empty area and in a card's rounded corner, the
    // other client's window. The cards slide in and fade in first: every
    // point is right within the deadline, or the wrong ones are named.
    const std::vector<QPoint> onCards = {{34, 32}, {370, 10}, {34, 106}, {200, 137}};
    const std::vector<QPoint> offCards = {{200, 69}, {200, 145}, {10, 32},  {190, 300},
                                          {26, 0},   {379, 137}, {370, 410}};
    auto shows = [&](const QColor& below, const char* when) {
        auto right = [&] {
            return std::all_of(onCards.begin(), onCards.end(),
                               [&](QPoint p) { return cardColour(at(p)); }) &&
                   std::all_of(offCards.begin(), offCards.end(),
                               [&](QPoint p) { return at(p) == below; });
        };
        if (uitest::waitUntil(right, 20000))
            return;
        for (const QPoint& p : onCards)
            EXPECT_TRUE(cardColour(at(p)))
                << when << ": " << p.x() << "," << p.y() << " " << at(p).name().toStdString();
        for (const QPoint& p : offCards)
            EXPECT_EQ(at(p).name().toStdString(), below.name().toStdString())
                << when << ": " << p.x() << "," << p.y();
    };
    shows(Qt::red, "an xterm started before the receiver");
    // Once the cards are in place, the window's shape is the cards alone.
    std::string shape;
    EXPECT_TRUE(uitest::waitUntil([&] {
        shape = desk.x("xwininfo", {"-id", std::to_string(overlay), "-shape"}).output;
        return shape.find("Window shape extents:  354x138+26+0") != std::string::npos;
    })) << shape;
    X11Desktop::saveScreen("overlay-program-red", QRect(panel - QPoint(20, 20), QSize(412, 460)));

    // Another full-screen xterm, started after the receiver, comes above
    // the first: the overlay stays above it, and it shows around the cards.
    auto blue = fullScreenXterm(desk, "#0000ff");
    ASSERT_TRUE(uitest::waitUntil(
        [] {
            return X11Desktop::screenPixel({100, 500}) == QColor(Qt::blue);
        },
        20000));
    shows(Qt::blue, "an xterm started after the receiver");

    // The lower phone stops: once its card has faded out, the xterm has
    // painted its place again.
    second->stop();
    EXPECT_TRUE(uitest::waitUntil(
        [&] {
            return at({34, 106}) == QColor(Qt::blue);
        },
        20000))
        << at({34, 106}).name().toStdString();
    EXPECT_TRUE(cardColour(at({34, 32})));
    X11Desktop::saveScreen("overlay-program-blue", QRect(panel - QPoint(20, 20), QSize(412, 460)));
    EXPECT_EQ(receiver->stop(), 128 + 15);
}

} // namespace
