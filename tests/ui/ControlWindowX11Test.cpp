// The control window on a real X server under the window managers openbox
// and xfwm4: with six phones it fits the screen, scrolls with the wheel, and
// the wheel leaves sliders alone unless they have the focus. Without a window
// manager, the test tells a frame late, as openbox may, and the window fits
// again.

#include <cstdio>
#include <string>
#include <thread>

#include <QCheckBox>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QTest>

#include "UiTest.h"
#include "X11Desktop.h"
#include "settings/Settings.h"
#include "support/SavedFloat.h"
#include "ui/Control.h"
#include "ui/ControlPanel.h"
#include "ui/SingerPanel.h"

namespace {

using testsupport::savedFloat;

using uitest::X11Desktop;

struct ControlWindowOnX11 : ::testing::TestWithParam<const char*> {};

TEST_P(ControlWindowOnX11, SixPhonesFitTheScreenAndTheWheelScrolls) {
    X11Desktop desk(GetParam());
    ASSERT_EQ(desk.problem(), "");
    uitest::SixSingers six;
    Live& live = *six.live;

    ControlPanel window(live);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const int emptyHeight = window.height();

    // Six phones arrive after the window was placed: it grows, but no taller
    // than the screen, frame included, and keeps its top on the screen.
    for (std::int64_t slot = 0; slot < 6; ++slot)
        six.bind(slot, 0xa0 + static_cast<std::uint64_t>(slot));
    live.refresh();
    ASSERT_EQ(window.panelCount(), 6);
    EXPECT_GT(window.contentHeight(), 2000);
    EXPECT_TRUE(uitest::waitUntil([&] {
        const QRect outside = window.frameGeometry();
        return window.height() > emptyHeight && outside.top() >= 0 &&
               outside.bottom() <= X11Desktop::height - 1 &&
               outside.height() >= X11Desktop::height - 40; // as tall as it may be
    })) << window.frameGeometry().top()
        << " " << window.frameGeometry().height();
    EXPECT_EQ(window.width(), ControlPanel::windowWidth);
    EXPECT_EQ(window.minimumWidth(), window.maximumWidth());
    EXPECT_LT(window.minimumHeight(), window.height()); // the user can make it shorter

    // Nothing to maximize: no button for it (the Motif hints that window
    // managers read for decorations), and xfwm4 offers no such action.
    const auto win = std::to_string(window.winId());
    const auto hints = desk.x("xprop", {"-id", win, "_MOTIF_WM_HINTS", "_NET_WM_ALLOWED_ACTIONS"});
    unsigned flags = 0, functions = 0, decorations = 0;
    const auto at = hints.output.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = ");
    ASSERT_NE(at, std::string::npos) << hints.output;
    ASSERT_EQ(
        std::sscanf(hints.output.c_str() + at + 35, "%x, %x, %x", &flags, &functions, &decorations),
        3)
        << hints.output;
    EXPECT_EQ(flags & 3u, 3u);          // functions and decorations given
    EXPECT_EQ(functions & 0x10u, 0u);   // no maximize function
    EXPECT_EQ(decorations & 0x40u, 0u); // no maximize button
    EXPECT_NE(functions & 0x20u, 0u);   // closing is there
    EXPECT_NE(functions & 0x02u, 0u);   // and resizing
    if (std::string(GetParam()) == "xfwm4") {
        EXPECT_EQ(hints.output.find("MAXIMIZE"), std::string::npos) << hints.output;
    }
    // The program's icon.
    const auto icon = desk.x("xprop", {"-id", win, "_NET_WM_ICON"});
    EXPECT_NE(icon.output.find("_NET_WM_ICON(CARDINAL)"), std::string::npos) << icon.output;

    // The wheel over a slider that does not have the focus scrolls the
    // window; no slider moves and nothing is saved.
    QScrollBar* bar = window.scrollArea()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    const auto sliders = [&] {
        std::vector<int> positions;
        for (std::uint64_t id = 0xa0; id < 0xa6; ++id) {
            SingerPanel* p = window.panel(id);
            for (Control* c : {p->volume(), p->level(), p->gate(), p->reverb()})
                positions.push_back(c->slider()->value());
        }
        return positions;
    };
    const std::vector<int> before = sliders();
    Control* volume = window.panel(0xa0)->volume();
    const QPoint onSlider = volume->slider()->mapToGlobal(volume->slider()->rect().center());
    auto wheel =
        desk.x("xdotool", {"mousemove", std::to_string(onSlider.x()), std::to_string(onSlider.y()),
                           "click", "5", "click", "5", "click", "5"});
    ASSERT_EQ(wheel.status, 0) << wheel.errors;
    EXPECT_TRUE(uitest::waitUntil([&] { return bar->value() > 0; }));
    EXPECT_EQ(sliders(), before);
    for (std::uint64_t id = 0xa0; id < 0xa6; ++id) {
        EXPECT_EQ(window.panel(id)->volume()->valueText(), QStringLiteral("6 dB")) << id;
        for (const char* word : {"volume", "level", "gate", "reverb"})
            EXPECT_FALSE(savedFloat(word, id).has_value()) << word << " " << id;
    }

    // More wheel reaches the bottom: the overlay switch and the hint show.
    const QPoint inWindow = window.mapToGlobal(QPoint(4, window.height() / 2));
    for (int i = 0; i < 200 && bar->value() < bar->maximum(); ++i) {
        desk.x("xdotool", {"mousemove", std::to_string(inWindow.x()), std::to_string(inWindow.y()),
                           "click", "5"});
        uitest::waitUntil([&] { return false; }, 30); // let the scroll arrive
    }
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_EQ(sliders(), before);
    QWidget* viewport = window.scrollArea()->viewport();
    const QRect toggle(window.overlayToggle()->mapTo(viewport, QPoint(0, 0)),
                       window.overlayToggle()->size());
    EXPECT_TRUE(viewport->rect().contains(toggle));

    // With the focus, the wheel turns the slider (and saves it).
    Control* last = window.panel(0xa5)->volume();
    window.activateWindow();
    ASSERT_TRUE(uitest::waitUntil([&] { return window.isActiveWindow(); }));
    last->slider()->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(uitest::waitUntil([&] { return last->slider()->hasFocus(); }));
    window.scrollArea()->ensureWidgetVisible(last->slider());
    const QPoint onLast = last->slider()->mapToGlobal(last->slider()->rect().center());
    desk.x("xdotool",
           {"mousemove", std::to_string(onLast.x()), std::to_string(onLast.y()), "click", "5"});
    EXPECT_TRUE(uitest::waitUntil([&] { return last->valueText() != QStringLiteral("6 dB"); }));
    EXPECT_TRUE(savedFloat("volume", 0xa5).has_value());
}

// A window manager may tell the frame's size (_NET_FRAME_EXTENTS) only after
// it has placed the window, and without moving or resizing it. Here the test
// plays that window manager on a desktop without one.
TEST(ControlWindowOnX11Alone, FitsAgainWhenTheFrameIsToldLate) {
    X11Desktop desk("none");
    ASSERT_EQ(desk.problem(), "");
    uitest::SixSingers six;
    for (std::int64_t slot = 0; slot < 6; ++slot)
        six.bind(slot, 0xa0 + static_cast<std::uint64_t>(slot));
    six.live->refresh();
    ControlPanel window(*six.live);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_TRUE(uitest::waitUntil([&] { return window.height() == X11Desktop::height; }))
        << window.height();

    const auto root = desk.x("xprop", {"-root", "-f", "_NET_SUPPORTED", "32a", "-set",
                                       "_NET_SUPPORTED", "_NET_FRAME_EXTENTS"});
    ASSERT_EQ(root.status, 0) << root.errors;
    const auto frame =
        desk.x("xprop", {"-id", std::to_string(window.winId()), "-f", "_NET_FRAME_EXTENTS", "32c",
                         "-set", "_NET_FRAME_EXTENTS", "1, 1, 20, 4"});
    ASSERT_EQ(frame.status, 0) << frame.errors;
    EXPECT_TRUE(uitest::waitUntil([&] {
        const QRect outside = window.frameGeometry();
        return window.height() == X11Desktop::height - 24 && outside.top() == 0 &&
               outside.height() == X11Desktop::height;
    })) << window.height()
        << " " << window.frameGeometry().top() << " " << window.frameGeometry().height();
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, ControlWindowOnX11, ::testing::Values("openbox", "xfwm4"));

} // namespace
