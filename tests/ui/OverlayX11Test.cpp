// The overlay on a real X server (its own Xvfb): clicks and keys pass it by.

#include <cstdlib>
#include <string>

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTest>
#include <QWidget>

#include "UiTest.h"
#include "settings/Settings.h"
#include "ui/OverlayView.h"
#include "ui/OverlayWindow.h"
#include "ui/SingerCard.h"

namespace {

using namespace std::chrono_literals;

// An ordinary window that records what reaches it.
class Target : public QWidget {
  public:
    QPoint lastPress{-1, -1};
    QString typed;

  protected:
    void mousePressEvent(QMouseEvent* e) override { lastPress = e->globalPosition().toPoint(); }
    void keyPressEvent(QKeyEvent* e) override { typed += e->text(); }
};

testsupport::ProcessResult xdotool(const std::string& display, std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/xdotool");
    return testsupport::run(args, {{"DISPLAY", display}}, 20s);
}

TEST(OverlayOnX11, ClicksAndKeysReachTheWindowBelow) {
    testsupport::TempDir config;
    setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);

    // -displayfd picks a free display number and prints it.
    testsupport::Child xvfb(
        {"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
    ASSERT_TRUE(xvfb.waitFor("\n", 20s)) << "Xvfb did not start";
    const std::string display = ":" + std::to_string(std::stoi(xvfb.output()));
    setenv("DISPLAY", display.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);

    {
        int argc = 1;
        char name[] = "ui_OverlayX11Test";
        char* argv[] = {name, nullptr};
        QApplication app(argc, argv);

        Singer singer(0, 48000.0, 0.0, 25.0);
        std::int64_t clockMs = 5000;
        singer.id = 0x99;
        singer.lastSeen = clockMs;
        std::array<LinkStat, 6> links{};
        Live live({&singer}, links.data(), [&clockMs] { return clockMs; });
        live.setOverlayOn(true);

        Target below;
        below.setGeometry(0, 0, 1280, 1024);
        below.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&below));

        OverlayWindow overlay(live);
        overlay.show();
        overlay.place();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&overlay));
        EXPECT_EQ(overlay.pos(), QPoint(1280 - 392, 140));
        EXPECT_EQ(overlay.size(), QSize(380, 420));

        // A card on the overlay, right where the click goes.
        {
            singer.params.gateOn.set(0.0f);
            singer.params.lowCut.set(0.0f);
            std::vector<float> in(480, 0.3f), l(480), r(480);
            float* out[2] = {l.data(), r.data()};
            for (std::uint32_t i = 0; i < 30; ++i) {
                singer.jb.write(i * 480, in.data(), 480, i * 0.01);
                singer.render(480, out, 2);
            }
        }
        live.refresh();
        ASSERT_EQ(overlay.view()->cards().size(), 1u);
        SingerCard* card = overlay.view()->cards()[0];
        ASSERT_TRUE(uitest::waitUntil([&] { return card->opacity() == 1.0; }));
        const QPoint onCard = card->mapToGlobal(QPoint(card->width() / 2, card->height() / 2));
        EXPECT_GT(onCard.x(), 888);

        below.activateWindow();
        ASSERT_TRUE(uitest::waitUntil([&] { return below.isActiveWindow(); }));

        auto clicked = xdotool(display, {"mousemove", std::to_string(onCard.x()),
                                         std::to_string(onCard.y()), "click", "1"});
        ASSERT_EQ(clicked.status, 0) << clicked.errors;
        EXPECT_TRUE(uitest::waitUntil([&] { return below.lastPress == onCard; }))
            << below.lastPress.x() << "," << below.lastPress.y();

        auto typed = xdotool(display, {"type", "hi"});
        ASSERT_EQ(typed.status, 0) << typed.errors;
        EXPECT_TRUE(uitest::waitUntil([&] { return below.typed == QStringLiteral("hi"); }))
            << below.typed.toStdString();
        EXPECT_TRUE(below.isActiveWindow());

        // The window-manager hints: every desktop, no task bar, no pager, above.
        const auto props =
            testsupport::run({"/usr/bin/xprop", "-id", std::to_string(overlay.winId()),
                              "_NET_WM_STATE", "_NET_WM_DESKTOP"},
                             {{"DISPLAY", display}}, 20s);
        for (const char* hint : {"_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER",
                                 "_NET_WM_STATE_STICKY", "_NET_WM_STATE_ABOVE", "4294967295"})
            EXPECT_NE(props.output.find(hint), std::string::npos) << hint << "\n" << props.output;
    }
}

} // namespace
