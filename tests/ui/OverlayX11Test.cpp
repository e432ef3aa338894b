// The overlay on a real X server (its own Xvfb), bare and under the window
// managers openbox and xfwm4: it floats over a full-screen window, and
// clicks, the wheel and keys pass it by.

#include <algorithm>
#include <cstdio>
#include <string>

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTest>
#include <QWheelEvent>
#include <QWidget>

#include "UiTest.h"
#include "X11Desktop.h"
#include "ui/OverlayView.h"
#include "ui/OverlayWindow.h"
#include "ui/SingerCard.h"

namespace {

using namespace std::chrono_literals;
using uitest::X11Desktop;

// A plain red window, standing in for the karaoke video, that records what
// reaches it.
class Video : public QWidget {
  public:
    Video() {
        QPalette pal = palette();
        pal.setColor(QPalette::Window, Qt::red);
        setPalette(pal);
        setAutoFillBackground(true);
    }
    QPoint lastPress{-1, -1};
    QPoint lastWheel{-1, -1};
    QString typed;

  protected:
    void mousePressEvent(QMouseEvent* e) override { lastPress = e->globalPosition().toPoint(); }
    void wheelEvent(QWheelEvent* e) override {
        lastWheel = e->globalPosition().toPoint();
        e->accept();
    }
    void keyPressEvent(QKeyEvent* e) override { typed += e->text(); }
};

struct OverlayOnX11 : ::testing::TestWithParam<const char*> {};

TEST_P(OverlayOnX11, FloatsOverAFullScreenWindowAndLetsEverythingThrough) {
    X11Desktop desk(GetParam());
    ASSERT_EQ(desk.problem(), "");
    uitest::SixSingers six;
    Live& live = *six.live;
    live.setOverlayOn(true);

    OverlayWindow overlay(live);
    overlay.show();
    overlay.place();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&overlay));
    EXPECT_EQ(overlay.pos(), QPoint(1600 - 392, 140));
    EXPECT_EQ(overlay.size(), QSize(380, 420));
    const auto self = static_cast<unsigned long>(overlay.winId());

    // The video player starts after the receiver.
    Video video;
    if (desk.managed()) {
        video.showFullScreen();
    } else {
        video.setGeometry(0, 0, 1600, 1000); // full screen is the window manager's doing
        video.show();
    }
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&video));
    ASSERT_TRUE(uitest::waitUntil([&] { return video.geometry() == QRect(0, 0, 1600, 1000); }))
        << video.geometry().width() << "x" << video.geometry().height();

    // No window manager frames it, so no frame can catch the clicks.
    const auto info = desk.x("xwininfo", {"-id", std::to_string(self), "-children"});
    EXPECT_NE(info.output.find("(the root window)"), std::string::npos) << info.output;
    const auto plain = desk.x("xwininfo", {"-id", std::to_string(self)});
    EXPECT_NE(plain.output.find("Override Redirect State: yes"), std::string::npos) << plain.output;

    // Six singing: the panel grows to 6 x 64 + 5 x 10 = 434 points and every
    // card is whole inside it.
    for (std::int64_t slot = 0; slot < 6; ++slot)
        six.play(six.bind(slot, 0x90 + static_cast<std::uint64_t>(slot)), 0.3f, 30);
    live.refresh();
    const std::vector<SingerCard*> cards = overlay.view()->cards();
    ASSERT_EQ(cards.size(), 6u);
    ASSERT_TRUE(uitest::waitUntil([&] {
        return std::all_of(cards.begin(), cards.end(), [](SingerCard* c) {
            return c->opacity() == 1.0 && c->x() == 380 - c->width();
        });
    }));
    EXPECT_EQ(overlay.size(), QSize(380, 434));
    const auto geometry = desk.x("xwininfo", {"-id", std::to_string(self)});
    EXPECT_NE(geometry.output.find("Height: 434"), std::string::npos) << geometry.output;
    for (SingerCard* c : cards)
        EXPECT_TRUE(overlay.rect().contains(c->geometry())) << c->y();
    EXPECT_EQ(cards[5]->geometry().bottom(), 433);

    // The video comes to the front: the overlay is back on top of it within
    // a deadline, in the stacking order and on the screen.
    video.raise();
    video.activateWindow();
    ASSERT_TRUE(uitest::waitUntil([&] { return video.isActiveWindow(); }));
    const QPoint onCard = cards[5]->mapToGlobal(QPoint(cards[5]->width() / 2, 60));
    const unsigned long videoTop = desk.topLevelOf(static_cast<unsigned long>(video.winId()));
    ASSERT_NE(videoTop, 0u);
    EXPECT_TRUE(uitest::waitUntil([&] {
        const auto order = desk.stackingTopFirst();
        const auto us = std::find(order.begin(), order.end(), self);
        const auto below = std::find(order.begin(), order.end(), videoTop);
        return us < below && below != order.end() && desk.viewable(self) &&
               X11Desktop::screenPixel(onCard) != QColor(Qt::red);
    }));
    EXPECT_EQ(X11Desktop::screenPixel(QPoint(100, 500)), QColor(Qt::red)); // the video itself
    X11Desktop::saveScreen(std::string("overlay-six-") + GetParam(),
                           QRect(overlay.pos() - QPoint(20, 20), QSize(412, 480)));
    EXPECT_TRUE(overlay.isVisible());

    // Clicks, the wheel and keys at a point on a card reach the video.
    auto clicked = desk.x("xdotool", {"mousemove", std::to_string(onCard.x()),
                                      std::to_string(onCard.y()), "click", "1", "click", "5"});
    ASSERT_EQ(clicked.status, 0) << clicked.errors;
    EXPECT_TRUE(uitest::waitUntil([&] { return video.lastPress == onCard; }))
        << video.lastPress.x() << "," << video.lastPress.y();
    EXPECT_TRUE(uitest::waitUntil([&] { return video.lastWheel == onCard; }))
        << video.lastWheel.x() << "," << video.lastWheel.y();
    auto typed = desk.x("xdotool", {"type", "hi"});
    ASSERT_EQ(typed.status, 0) << typed.errors;
    EXPECT_TRUE(uitest::waitUntil([&] { return video.typed == QStringLiteral("hi"); }))
        << video.typed.toStdString();
    EXPECT_TRUE(video.isActiveWindow());

    // The window-manager hints, the icon, and no task-bar entry: task bars
    // and pagers list the window manager's clients.
    const auto props = desk.x(
        "xprop", {"-id", std::to_string(self), "_NET_WM_STATE", "_NET_WM_DESKTOP", "_NET_WM_ICON"});
    for (const char* hint :
         {"_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER", "_NET_WM_STATE_STICKY",
          "_NET_WM_STATE_ABOVE", "4294967295", "_NET_WM_ICON(CARDINAL)"})
        EXPECT_NE(props.output.find(hint), std::string::npos) << hint << "\n" << props.output;

    if (desk.managed()) {
        const auto clients = desk.x("xprop", {"-root", "_NET_CLIENT_LIST"});
        char hex[32];
        std::snprintf(hex, sizeof hex, "0x%lx", self);
        EXPECT_EQ(clients.output.find(hex), std::string::npos) << clients.output;
        EXPECT_NE(clients.output.find("window id"), std::string::npos) << clients.output;

        // Another desktop: the video stays behind, the overlay is still shown.
        const auto videoId = static_cast<unsigned long>(video.winId());
        ASSERT_EQ(desk.x("xdotool", {"set_desktop", "1"}).status, 0);
        EXPECT_TRUE(uitest::waitUntil([&] { return !desk.viewable(videoId); }));
        EXPECT_TRUE(desk.viewable(self));
    }
}

std::string desktopName(const ::testing::TestParamInfo<const char*>& desktop) {
    std::string name = desktop.param;
    std::replace(name.begin(), name.end(), '+', '_');
    return name;
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, OverlayOnX11,
                         ::testing::Values("none", "openbox", "xfwm4", "openbox+xcompmgr"),
                         desktopName);

// Whether a screen pixel shows a card's near-black background (the card
// lets 15 % of a red picture through where it is blended, none where not).
bool cardColour(const QColor& c) {
    return c.red() < 80 && c.green() < 40 && c.blue() < 40;
}

// Without a compositor X cannot blend: the overlay takes the shape of its
// cards, as they come and go, and a compositor that starts or stops is
// followed.
TEST(OverlayShape, FollowsTheCardsWithoutACompositorAndACompositorThatComesAndGoes) {
    X11Desktop desk("openbox");
    ASSERT_EQ(desk.problem(), "");
    uitest::SixSingers six;
    Live& live = *six.live;
    live.setOverlayOn(true);

    OverlayWindow overlay(live);
    overlay.show();
    overlay.place();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&overlay));
    Video video;
    video.showFullScreen();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&video));
    ASSERT_TRUE(uitest::waitUntil([&] { return video.geometry() == QRect(0, 0, 1600, 1000); }));
    EXPECT_FALSE(overlay.compositorRunning());
    EXPECT_TRUE(overlay.shaped());

    const QPoint panel = overlay.pos(); // (1208, 140)
    auto at = [&](int x, int y) { return X11Desktop::screenPixel(panel + QPoint(x, y)); };
    // No card: nothing of the panel shows.
    EXPECT_TRUE(uitest::waitUntil([&] { return at(190, 210) == QColor(Qt::red); }));

    // Two singing: cards 354 x 64 at x 26, y 0 and y 74.
    six.play(six.bind(0, 0xa1), 0.3f, 30);
    six.play(six.bind(1, 0xa2), 0.3f, 30);
    live.refresh();
    const std::vector<SingerCard*> cards = overlay.view()->cards();
    ASSERT_EQ(cards.size(), 2u);
    ASSERT_TRUE(uitest::waitUntil([&] {
        return std::all_of(cards.begin(), cards.end(), [](SingerCard* c) {
            return c->opacity() == 1.0 && c->x() == 380 - c->width();
        });
    }));
    ASSERT_EQ(cards[0]->geometry(), QRect(26, 0, 354, 64));
    ASSERT_EQ(cards[1]->geometry(), QRect(26, 74, 354, 64));

    // Inside the cards (beside the name, in the padding), the card; between
    // them, below the last, beside them, in the panel's empty area and in a
    // card's rounded corner, the video.
    const std::vector<QPoint> onCards = {{34, 32}, {370, 10}, {34, 106}, {200, 137}};
    const std::vector<QPoint> offCards = {{200, 69},  {200, 145}, {10, 32},
                                          {190, 300}, {26, 0},    {379, 137}};
    // The screen may still be catching up: every point is right within the
    // deadline, or the wrong ones are named.
    auto shows = [&](const char* when) {
        auto right = [&] {
            return std::all_of(onCards.begin(), onCards.end(),
                               [&](QPoint p) { return cardColour(at(p.x(), p.y())); }) &&
                   std::all_of(offCards.begin(), offCards.end(),
                               [&](QPoint p) { return at(p.x(), p.y()) == QColor(Qt::red); });
        };
        if (uitest::waitUntil(right))
            return;
        for (const QPoint& p : onCards)
            EXPECT_TRUE(cardColour(at(p.x(), p.y())))
                << when << ": " << p.x() << "," << p.y() << " "
                << at(p.x(), p.y()).name().toStdString();
        for (const QPoint& p : offCards)
            EXPECT_EQ(at(p.x(), p.y()), QColor(Qt::red)) << when << ": " << p.x() << "," << p.y();
    };
    shows("no compositor");
    X11Desktop::saveScreen("overlay-no-compositor", QRect(panel - QPoint(20, 20), QSize(412, 200)));

    // A compositor starts: the window is whole again and blended.
    ASSERT_TRUE(desk.startCompositor());
    EXPECT_TRUE(overlay.compositorRunning());
    EXPECT_TRUE(uitest::waitUntil([&] { return !overlay.shaped(); }));
    ASSERT_TRUE(uitest::waitUntil([&] {
        return cardColour(at(34, 106)) && at(34, 106).red() > 30;
    })) << at(34, 106).name().toStdString(); // 15 % of the red below shows through
    shows("xcompmgr");
    X11Desktop::saveScreen("overlay-xcompmgr", QRect(panel - QPoint(20, 20), QSize(412, 200)));

    // It stops: cut to the cards again.
    desk.stopCompositor();
    EXPECT_TRUE(uitest::waitUntil([&] { return overlay.shaped(); }));
    ASSERT_TRUE(uitest::waitUntil([&] {
        return at(34, 106).red() < 30 && at(200, 69) == QColor(Qt::red);
    })) << at(200, 69).name().toStdString();
    shows("compositor stopped");

    // The upper singer stops: once its card has faded out, the lower one
    // moves up and the shape follows it; then the overlay is switched off and
    // the last one goes.
    six.play(*six.singers[0], 0.0f, 25);
    six.clockMs += 1500;
    six.singers[0]->lastSeen = six.clockMs;
    six.singers[1]->lastSeen = six.clockMs;
    six.play(*six.singers[1], 0.3f, 5);
    live.refresh();
    ASSERT_TRUE(uitest::waitUntil([&] {
        return overlay.view()->cards().size() == 1 && overlay.view()->leavingCount() == 0 &&
               overlay.view()->cards()[0]->y() == 0;
    }));
    EXPECT_TRUE(uitest::waitUntil([&] { return at(34, 106) == QColor(Qt::red); }));
    EXPECT_TRUE(cardColour(at(34, 32)));
    live.setOverlayOn(false);
    EXPECT_TRUE(uitest::waitUntil(
        [&] { return overlay.view()->leavingCount() == 0 && at(34, 32) == QColor(Qt::red); }));
    EXPECT_TRUE(overlay.view()->cardArea().isEmpty());
}

} // namespace
