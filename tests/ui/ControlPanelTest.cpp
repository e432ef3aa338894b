/*
 * Checks the control window on live widgets: first the text helpers and the rendered meter on
 * their own, then whole ControlPanel windows over the fixture's model. A window test typically
 * binds a phone to a slot, calls live->refresh() so that the panels catch up, moves a widget or
 * writes a parameter cell, and compares the widget, the cell and the saved setting. Time in the
 * model is the fixture's clockMs, moved by hand, so a phone's silence of seconds costs no waiting.
 * Layout and some hiding go through Qt's event loop, and those checks process events first.
 */
#include <optional>
#include <string>
#include <thread>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include "UiTest.h"
#include "live/PhoneSettings.h"
#include "settings/Settings.h"
#include "support/SavedFloat.h"
#include "ui/AppIcon.h"
#include "ui/Control.h"
#include "ui/ControlPanel.h"
#include "ui/Meter.h"
#include "ui/QrView.h"
#include "ui/SingerPanel.h"
#include "ui/Style.h"

namespace {

using testsupport::savedFloat;

using uitest::Fixture;

// The value is scaled first and rounded after: 0.125 x 100 is 12.5 and shows 13, and -2.5 shows
// -3. The -0.4 case would round to a negative zero in floating point, and must still print without
// a sign.
TEST(ControlLabel, RoundsHalvesAwayFromZero) {
    struct Case {
        float value, scale;
        const char* unit;
        const char* text;
    } cases[] = {
        {0.125f, 100.0f, "%", "13 %"},
        {0.0f, 100.0f, "%", "0 %"},
        {-2.5f, 1.0f, "dB", "-3 dB"},
        {-12.4f, 1.0f, "dB", "-12 dB"},
        {36.0f, 1.0f, "dB", "36 dB"},
        {-0.4f, 1.0f, "dB", "0 dB"},
        // In single precision 0.285f x 100 is 28.5 exactly; in double it
        // would be 28.4999996 and round down.
        {0.285f, 100.0f, "%", "29 %"},
        {0.005f, 100.0f, "%", "1 %"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Control::label(c.value, c.scale, QString::fromLatin1(c.unit)),
                  QString::fromLatin1(c.text))
            << c.value;
}

TEST(StatusLine, FormatsBufferDropoutsAndConcealedLikePrintf) {
    // Buffers are whole samples at 48 kHz, so exact halves of a millisecond
    // are common (600 samples = 12.5 ms); printf takes them to the even digit.
    struct Case {
        // The halves here go the other way from Control::label: 12.5 shows 12 and 0.5 shows 0,
        // where rounding away from zero would give 13 and 1. 13.5 goes up to 14, the even
        // neighbour.
        double bufferMs;
        std::int64_t dropouts;
        std::int64_t concealed;
        const char* text;
    } cases[] = {
        {12.6, 0, 0, "Wi-Fi buffer 13 ms \u00b7 dropouts 0/s \u00b7 concealed 0/s"},
        {0.0, 4, 6, "Wi-Fi buffer 0 ms \u00b7 dropouts 4/s \u00b7 concealed 6/s"},
        {12.5, 0, 3, "Wi-Fi buffer 12 ms \u00b7 dropouts 0/s \u00b7 concealed 3/s"},
        {13.5, 1, 1, "Wi-Fi buffer 14 ms \u00b7 dropouts 1/s \u00b7 concealed 1/s"},
        {0.5, 0, 0, "Wi-Fi buffer 0 ms \u00b7 dropouts 0/s \u00b7 concealed 0/s"},
        {682.6666, 48, 200, "Wi-Fi buffer 683 ms \u00b7 dropouts 48/s \u00b7 concealed 200/s"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SingerPanel::statusText(c.bufferMs, c.dropouts, c.concealed),
                  QString::fromUtf8(c.text))
            << c.bufferMs;
}

TEST(FeedbackLine, NamesTheNotchesAndTheStepDown) {
    uitest::app();
    struct Case {
        std::vector<float> hz;
        float gainDb;
        const char* text;
    } cases[] = {
        {{}, 0.0f, ""},
        {{2512.0f}, 0.0f, "feedback notched at 2.5 kHz"},
        {{2512.0f, 704.0f}, 0.0f, "feedback notched at 2.5 kHz, 700 Hz"},
        {{}, -3.0f, "gain -3 dB against feedback"},
        {{995.0f}, -6.0f, "feedback notched at 1.0 kHz \u00b7 gain -6 dB against feedback"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SingerPanel::feedbackText(c.hz, c.gainDb), QString::fromUtf8(c.text)) << c.text;
}

// The colour of the meter's bar in the middle of its height at x, rendered.
QColor meterPixel(float db, int x, int width = 200) {
    // Qt widgets need the application object before they are built, and a plain TEST has no
    // fixture to make it.
    uitest::app();
    Meter m;
    m.resize(width, 10);
    m.setDb(db);
    // grab() renders the widget without showing it, so no window has to appear.
    const QImage img = m.grab().toImage();
    return img.pixelColor(x, 5);
}

// Each colour limit belongs to the lower colour: -12.0 is still green and -3.0 still yellow, while
// -11.9 and -2.9 are already one colour up. The colour sampled at one point depends on the level,
// not on that point's place along the bar.
TEST(MeterRender, ColourAndWidthFollowTheLevel) {
    EXPECT_EQ(meterPixel(-3.0f, 50), Style::yellow);
    EXPECT_EQ(meterPixel(-12.0f, 50), Style::green);
    EXPECT_EQ(meterPixel(-11.9f, 50), Style::yellow);
    EXPECT_EQ(meterPixel(-2.9f, 50), Style::red);
    EXPECT_EQ(meterPixel(6.0f, 196), Style::red); // full width
    // -40 dB: half of 200 points.
    EXPECT_EQ(meterPixel(-40.0f, 95), Style::green);
    // The bar ends at 0.5 x 200 = 100, between the two points sampled.
    EXPECT_NE(meterPixel(-40.0f, 105), Style::green);
    // -95 dB: nothing but the track.
    for (int x : {1, 50, 100, 199})
        EXPECT_NE(meterPixel(-95.0f, x), Style::green) << x;
    // fraction() is held within 0 to 1, so levels beyond either end of the scale give an empty or
    // a full bar and never a width outside the widget.
    EXPECT_DOUBLE_EQ(Meter::fraction(-40.0f), 0.5);
    EXPECT_DOUBLE_EQ(Meter::fraction(-95.0f), 0.0);
    EXPECT_DOUBLE_EQ(Meter::fraction(6.0f), 1.0);
}

// Adds the steps that the window tests share; live, singers, links, clockMs and bind() come from
// the base.
struct ControlPanelTest : Fixture {
    // A panel with phone `id` bound on `slot` and refreshed once.
    SingerPanel* showPhone(ControlPanel& window, std::int64_t slot, std::uint64_t id) {
        // Binding alone does not make a panel: the window learns of the phone at the refresh, so
        // panel(id) must come after it. The pointer is good only while the phone's row stays, and
        // is null when the window has no panel for the id.
        bind(slot, id);
        live->refresh();
        return window.panel(id);
    }

    static void drag(Control* c, double fraction) {
        QSlider* s = c->slider();
        // The position is cut to a whole slider step. setValue() emits valueChanged as a user's
        // move does, but it does not mark the slider as held; a test of a drag in progress has to
        // call setSliderDown() itself.
        s->setValue(static_cast<int>(fraction * s->maximum()));
    }
};

TEST_F(ControlPanelTest, WaitingRowUntilAPhoneAppearsThenPanelsWithDividers) {
    ControlPanel window(*live);
    window.show();
    EXPECT_EQ(window.width(), ControlPanel::windowWidth);
    EXPECT_EQ(window.minimumWidth(), window.maximumWidth()); // never wider or narrower
    EXPECT_FALSE(window.waitingRow()->isHidden());
    EXPECT_EQ(window.dividerCount(), 0);
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Tunvoy"));
    EXPECT_EQ(window.objectName(), QStringLiteral("main"));
    const int emptyHeight = window.height();

    showPhone(window, 0, 0x11);
    bind(3, 0x14);
    live->refresh();
    EXPECT_TRUE(window.waitingRow()->isHidden());
    EXPECT_EQ(window.panelCount(), 2);
    // Each panel brings its own divider, so two panels give two.
    EXPECT_EQ(window.dividerCount(), 2);
    // Qt lays out on posted events, so the new height can be read only after they have run.
    QApplication::processEvents();
    EXPECT_GT(window.height(), emptyHeight); // the window follows its content
    EXPECT_EQ(window.width(), ControlPanel::windowWidth);

    // A phone silent for 3 s leaves; its panel and divider go with it.
    clockMs += 3000;
    // Only slot 3 is heard at the new time. Slot 0 is now 3000 ms behind, which is just enough for
    // its phone to leave.
    singers[3]->lastSeen = clockMs;
    live->refresh();
    EXPECT_EQ(window.panelCount(), 1);
    EXPECT_NE(window.panel(0x14), nullptr);
    // The panel count drops in the refresh itself, but the divider may need some turns of the
    // event loop to go.
    uitest::waitUntil([&] { return window.dividerCount() == 1; });
    EXPECT_EQ(window.dividerCount(), 1);
}

// A move is followed to the parameter cell and to the float saved under the control's word for
// this phone's id; sliders with a text are checked for that too. The word passed to savedFloat is
// part of what is tested: a renamed word would no longer find the values users have saved.
TEST_F(ControlPanelTest, EachControlWritesItsCellAndSavesItsWord) {
    ControlPanel window(*live);
    Singer& s = *singers[1];
    SingerPanel* p = showPhone(window, 1, 0x2b);
    ASSERT_NE(p, nullptr);
    const std::uint64_t id = 0x2b;

    drag(p->volume(), 0.5); // -12 + 24
    EXPECT_FLOAT_EQ(s.params.volumeDb.get(), 12.0f);
    EXPECT_EQ(savedFloat("volume", id), std::optional<float>(12.0f));
    EXPECT_EQ(p->volume()->valueText(), QStringLiteral("12 dB"));

    drag(p->level(), 0.25);
    EXPECT_FLOAT_EQ(s.params.level.get(), 0.25f);
    EXPECT_EQ(savedFloat("level", id), std::optional<float>(0.25f));
    EXPECT_EQ(p->level()->valueText(), QStringLiteral("25 %"));

    drag(p->gate(), 0.25);
    EXPECT_FLOAT_EQ(s.params.gateDb.get(), -65.0f);
    EXPECT_EQ(savedFloat("gate", id), std::optional<float>(-65.0f));

    drag(p->reverb(), 0.75);
    // Reverb is kept in percent, so the cell holds 75, whereas level above keeps 0.25 and only its
    // text is scaled to 25 %.
    EXPECT_FLOAT_EQ(s.params.reverb.get(), 75.0f);
    EXPECT_EQ(savedFloat("reverb", id), std::optional<float>(75.0f));
    EXPECT_FLOAT_EQ(s.reverb.mix(), 75.0f); // applied, not only stored
    drag(p->reverb(), 0.1);                 // every change while dragging reaches the send
    EXPECT_FLOAT_EQ(s.reverb.mix(), 10.0f);

    p->lowCut()->setChecked(false);
    // Switches are kept as the floats 0 and 1, which are exact, so plain equality is enough here.
    EXPECT_EQ(s.params.lowCut.get(), 0.0f);
    EXPECT_EQ(savedFloat("lowCut", id), std::optional<float>(0.0f));
    p->lowCut()->setChecked(true);
    EXPECT_EQ(s.params.lowCut.get(), 1.0f);
    EXPECT_EQ(savedFloat("lowCut", id), std::optional<float>(1.0f));

    EXPECT_FALSE(p->stopHowl()->isChecked()); // off by default
    EXPECT_FALSE(p->stopHowl()->toolTip().isEmpty());
    p->stopHowl()->setChecked(true);
    EXPECT_EQ(s.params.stopHowl.get(), 1.0f);
    EXPECT_EQ(savedFloat("stopHowl", id), std::optional<float>(1.0f));
    p->stopHowl()->setChecked(false);
    EXPECT_EQ(s.params.stopHowl.get(), 0.0f);
    EXPECT_EQ(savedFloat("stopHowl", id), std::optional<float>(0.0f));

    // The threshold follows the noise filter switch at once.
    p->gateOn()->setChecked(false);
    EXPECT_EQ(s.params.gateOn.get(), 0.0f);
    EXPECT_EQ(savedFloat("gateOn", id), std::optional<float>(0.0f));
    EXPECT_FALSE(p->gate()->isEnabled());
    EXPECT_EQ(p->gate()->valueText(), QStringLiteral("-65 dB")); // still shown
    p->gateOn()->setChecked(true);
    EXPECT_EQ(s.params.gateOn.get(), 1.0f);
    EXPECT_EQ(savedFloat("gateOn", id), std::optional<float>(1.0f));
    EXPECT_TRUE(p->gate()->isEnabled());
}

TEST_F(ControlPanelTest, PanelStartsFromTheCellsAndWritesNothingByItself) {
    Singer& s = *singers[0];
    // The cells are set before the window exists, so the panel has to read them when it is made.
    // Filling the widgets can emit the same signals as a user's change, and those must not end up
    // as saved settings.
    s.params.gateOn.set(0.0f);
    s.params.volumeDb.set(-2.5f);
    s.params.level.set(0.125f);
    ControlPanel window(*live);
    SingerPanel* p = showPhone(window, 0, 0x3c);
    EXPECT_FALSE(p->gateOn()->isChecked());
    EXPECT_FALSE(p->gate()->isEnabled());
    EXPECT_EQ(p->volume()->valueText(), QStringLiteral("-3 dB"));
    EXPECT_EQ(p->level()->valueText(), QStringLiteral("13 %"));
    EXPECT_TRUE(p->isOpen());
    for (int i = 0; i < 5; ++i)
        live->refresh();
    // Still nothing saved after the refreshes: showing a phone must not turn its current cells
    // into settings of its own.
    for (const char* word : {"volume", "level", "gateOn", "gate", "reverb", "lowCut", "stopHowl"})
        EXPECT_FALSE(savedFloat(word, 0x3c).has_value()) << word;
}

TEST_F(ControlPanelTest, LocalStateLivesWhileTheRowStays) {
    ControlPanel window(*live);
    Singer& s = *singers[2];
    SingerPanel* p = showPhone(window, 2, 0x4d);
    // The slider is moved but not held, so the value written to the cell below may replace it.
    drag(p->volume(), 1.0);
    p->setOpen(false);
    s.params.volumeDb.set(-6.0f); // written elsewhere (the host page): the panel shows it
    // Ten refreshes over 330 ms, with the phone heard at each, so the row never gets near the 3 s
    // limit.
    for (int i = 0; i < 10; ++i) {
        clockMs += 33;
        s.lastSeen = clockMs;
        live->refresh();
    }
    // The same pointer shows that the panel was updated in place. A panel built anew would come up
    // open and lose the setOpen(false) above.
    ASSERT_EQ(window.panel(0x4d), p);
    EXPECT_EQ(p->volume()->valueText(), QStringLiteral("-6 dB"));
    EXPECT_FALSE(p->isOpen());
    EXPECT_TRUE(uitest::waitUntil([&] { return p->controls()->isHidden(); }));
    EXPECT_FALSE(p->status()->isHidden());

    // Gone for 3 s and back: a new panel from the cells, expanded.
    clockMs += 3000;
    // lastSeen is left where the loop put it, 3000 ms behind the clock. After this refresh the
    // window has dropped the panel, so p must not be used any more.
    live->refresh();
    EXPECT_EQ(window.panel(0x4d), nullptr);
    s.lastSeen = clockMs;
    live->refresh();
    SingerPanel* again = window.panel(0x4d);
    ASSERT_NE(again, nullptr);
    // Whether a panel is open is its own state and starts over, while the volume comes from the
    // cell, which has kept -6 dB.
    EXPECT_TRUE(again->isOpen());
    EXPECT_EQ(again->volume()->valueText(), QStringLiteral("-6 dB"));
}

TEST_F(ControlPanelTest, NicknameFieldRenamesOnEveryKeystroke) {
    ControlPanel window(*live);
    window.show();
    SingerPanel* p = showPhone(window, 4, 0x5e);
    QLineEdit* field = p->nickname();
    // Slots count from 0 and default names from 1, so slot 4 is called Phone 5.
    EXPECT_EQ(field->text(), QStringLiteral("Phone 5"));
    field->setFocus();
    // With all of the text selected, the first key replaces the default name instead of adding to
    // it.
    field->selectAll();
    QTest::keyClicks(field, QStringLiteral("Jo"));
    EXPECT_EQ(live->rows()[0].name, QStringLiteral("Jo"));
    EXPECT_EQ(Settings::nickname(0x5e), std::optional<std::string>("Jo"));
    // The refresh must leave the field as typed, since the model's name is by now the same text.
    live->refresh();
    EXPECT_EQ(field->text(), QStringLiteral("Jo"));
    QTest::keyClick(field, Qt::Key_Backspace);
    QTest::keyClick(field, Qt::Key_Backspace);
    // An emptied field is saved as an empty nickname, which differs from none saved: the row's
    // name stays empty and the default does not come back. The field then shows its placeholder.
    EXPECT_EQ(Settings::nickname(0x5e), std::optional<std::string>(""));
    EXPECT_EQ(live->rows()[0].name, QString());
    EXPECT_EQ(field->placeholderText(), QStringLiteral("Nickname"));
}

TEST_F(ControlPanelTest, StatusLineTurnsOrangeWithDropouts) {
    ControlPanel window(*live);
    // A link gives the buffer in milliseconds and then the dropouts.
    links[0] = {12.6, 0};
    SingerPanel* p = showPhone(window, 0, 0x6f);
    EXPECT_EQ(p->status()->text(), SingerPanel::statusText(12.6, 0, 0));
    // The normal colour is read from the widget, as it depends on the palette; what counts is that
    // it is not orange and that it returns once the dropouts stop.
    const QColor quiet = p->status()->palette().color(QPalette::WindowText);
    EXPECT_NE(quiet, Style::orange);
    links[0] = {12.6, 1};
    live->refresh();
    EXPECT_EQ(p->status()->palette().color(QPalette::WindowText), Style::orange);
    links[0] = {12.6, 0};
    live->refresh();
    EXPECT_EQ(p->status()->palette().color(QPalette::WindowText), quiet);
}

TEST_F(ControlPanelTest, OverlayToggleAssignsTheModel) {
    ControlPanel window(*live);
    // Turned on through the model first, so that the setChecked(false) below is a real change: Qt
    // emits toggled only when the state differs.
    live->setOverlayOn(true);
    EXPECT_TRUE(window.overlayToggle()->isChecked());
    window.overlayToggle()->setChecked(false);
    EXPECT_FALSE(live->overlayOn());
    EXPECT_FALSE(Settings::overlayFlag());
    window.overlayToggle()->setChecked(true);
    EXPECT_TRUE(Settings::overlayFlag());
}

// The engine describes the output again after the server came back or
// changed; the window's line follows the model.
TEST_F(ControlPanelTest, OutputLineFollowsTheModel) {
    // Set before the window is built, so the line must take its first text from the model on
    // construction. The second description arrives while the window is up and must show without a
    // refresh.
    live->setOutputDescription(
        QStringLiteral("system @ 48000 Hz, io 64 frames, output \u2248 4.0 ms"));
    ControlPanel window(*live);
    auto* line = window.findChild<QLabel*>(QStringLiteral("output"));
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->text(),
              QStringLiteral("system @ 48000 Hz, io 64 frames, output \u2248 4.0 ms"));
    live->setOutputDescription(
        QStringLiteral("Null Output @ 48000 Hz, io 256 frames, output \u2248 10.7 ms"));
    EXPECT_EQ(line->text(),
              QStringLiteral("Null Output @ 48000 Hz, io 256 frames, output \u2248 10.7 ms"));
}

// A change made elsewhere (the host page sets the cells and saves them as a
// control does) shows in the panel at the model's next refresh, but a
// slider held by the user keeps the user's value.
TEST_F(ControlPanelTest, PanelsFollowChangesMadeElsewhereButNotADragInProgress) {
    ControlPanel window(*live);
    window.show();
    Singer& s = *singers[2];
    SingerPanel* p = showPhone(window, 2, 0x3c);
    ASSERT_NE(p, nullptr);
    PhoneSettings::save(s.params, 0x3c, &ChainParams::volumeDb, -4.0f);
    PhoneSettings::save(s.params, 0x3c, &ChainParams::gateOn, 0.0f);
    PhoneSettings::save(s.params, 0x3c, &ChainParams::stopHowl, 1.0f);
    clockMs += 40;
    live->refresh();
    EXPECT_EQ(p->volume()->value(), -4.0f);
    EXPECT_EQ(p->volume()->valueText(), QStringLiteral("-4 dB"));
    EXPECT_FALSE(p->gateOn()->isChecked());
    EXPECT_FALSE(p->gate()->isEnabled());
    EXPECT_TRUE(p->stopHowl()->isChecked());
    // Taking the value from the cell leaves the saved word as the other side wrote it.
    EXPECT_EQ(savedFloat("stopHowl", 0x3c), std::optional<float>(1.0f));

    // Held: the user's drag wins until it is let go.
    p->level()->slider()->setSliderDown(true);
    drag(p->level(), 0.9);
    // Written after the drag, so the cell holds 0.2 while the held slider stands at 0.9. The
    // refresh must leave the slider alone.
    s.params.level.set(0.2f);
    clockMs += 40;
    live->refresh();
    EXPECT_FLOAT_EQ(p->level()->value(), 0.9f);
    // Letting go must not write 0.9 back to the cell; the next refresh then brings the slider to
    // 0.2.
    p->level()->slider()->setSliderDown(false);
    clockMs += 40;
    live->refresh();
    EXPECT_FLOAT_EQ(p->level()->value(), 0.2f);
    EXPECT_FLOAT_EQ(s.params.level.get(), 0.2f) << "following does not apply again";
}

// The host page's code is the key to every singer: hidden until asked for;
// "New host link" makes a new one, which the code shows at once.
TEST_F(ControlPanelTest, TheHostCodeShowsOnlyWhenAskedForAndANewLinkReplacesIt) {
    {
        // A window built before the model has a link has no host button. The window used below is
        // built after the link is set, and the inner scope ends this one first.
        ControlPanel window(*live);
        EXPECT_EQ(window.hostShow(), nullptr); // the page is off
    }
    live->setWebAddress(QStringLiteral("https://192.168.1.20:50506/"));
    live->setHostLink(QStringLiteral("https://192.168.1.20:50506/host#first"));
    int renewed = 0;
    // Stands in for whatever makes the links; the count shows that one click asks for exactly one.
    live->setHostLinkRenewer([&renewed] {
        ++renewed;
        return QStringLiteral("https://192.168.1.20:50506/host#second");
    });
    ControlPanel window(*live);
    window.show();
    ASSERT_NE(window.hostShow(), nullptr);
    EXPECT_EQ(window.hostShow()->text(), QStringLiteral("Control from your phone"));
    EXPECT_EQ(window.hostRenew()->text(), QStringLiteral("New host link"));
    EXPECT_TRUE(window.hostCode()->isHidden());
    // Gives the link's text only when the QR code next to it has modules as well. Otherwise the
    // result is empty and the endsWith checks fail, so a text without a drawn code does not pass.
    const auto shownLink = [&window] {
        auto* code = window.hostCode()->findChild<QrView*>();
        auto* text = window.hostCode()->findChild<QLabel*>(QStringLiteral("hostLink"));
        return code && text && code->code().size > 0 ? text->text() : QString();
    };
    // The link is filled in while the code is still hidden: the button changes only whether it is
    // visible.
    EXPECT_TRUE(shownLink().endsWith(QStringLiteral("/host#first")));
    QTest::mouseClick(window.hostShow(), Qt::LeftButton);
    EXPECT_FALSE(window.hostCode()->isHidden());
    QTest::mouseClick(window.hostRenew(), Qt::LeftButton);
    EXPECT_EQ(renewed, 1);
    EXPECT_EQ(live->hostLink(), QStringLiteral("https://192.168.1.20:50506/host#second"));
    EXPECT_TRUE(shownLink().endsWith(QStringLiteral("/host#second")));
    // The same button hides the code again on the second click.
    QTest::mouseClick(window.hostShow(), Qt::LeftButton);
    EXPECT_TRUE(window.hostCode()->isHidden());
}

TEST_F(ControlPanelTest, PageAddressAndItsCodeShowOnlyWhenThePageIsServed) {
    {
        // The page's address, its QR code and the join switch are looked for in a window built
        // before the model has an address.
        ControlPanel window(*live);
        EXPECT_EQ(window.findChild<QrView*>(), nullptr);
        EXPECT_EQ(window.findChild<QLabel*>(QStringLiteral("webAddress")), nullptr);
        EXPECT_EQ(window.joinCodeToggle(), nullptr); // no page, no code on the TV
    }
    live->setWebAddress(QStringLiteral("https://192.168.1.20:50506/"));
    ControlPanel window(*live);
    window.show();
    // The join code's switch, under the overlay's, assigns the model and
    // follows it.
    QCheckBox* join = window.joinCodeToggle();
    ASSERT_NE(join, nullptr);
    EXPECT_EQ(join->text(), QStringLiteral("Show the join code on the TV"));
    // On first, so that the setChecked(false) below changes the state and reaches the model.
    live->setJoinCodeOn(true);
    EXPECT_TRUE(join->isChecked());
    join->setChecked(false);
    EXPECT_FALSE(live->joinCodeOn());
    EXPECT_FALSE(Settings::joinCodeFlag());
    live->setJoinCodeOn(true);
    EXPECT_TRUE(join->isChecked());
    // The positions compared next are set by the layout, which runs on posted events.
    QApplication::processEvents();
    EXPECT_GT(join->y(), window.overlayToggle()->y());
    auto* line = window.findChild<QLabel*>(QStringLiteral("webAddress"));
    ASSERT_NE(line, nullptr);
    EXPECT_TRUE(line->text().endsWith(QStringLiteral("https://192.168.1.20:50506/")));
    auto* code = window.findChild<QrView*>();
    ASSERT_NE(code, nullptr);
    // A QR code of version v is 17 + 4v modules wide, so 29 is version 3.
    EXPECT_EQ(code->code().size, 29);
    // Whole-pixel modules, at least 7 points each: it scans from a few metres.
    EXPECT_EQ(code->width() % (code->code().size + 8), 0);
    // The 8 is the blank margin of 4 modules on each side. 29 + 8 makes 37 modules, so the widget
    // is at least 37 x 7 = 259 points wide.
    EXPECT_GE(code->width() / (code->code().size + 8), 7);
    // Dark where the code is dark, in the top-left finder pattern.
    const QImage shot = code->grab().toImage();
    // One module's width in points. Adding m / 2 aims at a module's middle: with m = 7, point 31
    // lies in the code's first module, just past the margin of 4 x 7 = 28, and point 3 in the
    // margin's own corner.
    const int m = code->width() / (code->code().size + 8);
    EXPECT_EQ(shot.pixelColor(4 * m + m / 2, 4 * m + m / 2), QColor(Qt::black));
    EXPECT_EQ(shot.pixelColor(m / 2, m / 2), QColor(Qt::white));
}

TEST_F(ControlPanelTest, RefusedPhoneShowsUnderTheLastPanelForFiveSeconds) {
    ControlPanel window(*live);
    window.show();
    showPhone(window, 0, 0x11);
    showPhone(window, 1, 0x12);
    QLabel* line = window.refusalLine();
    EXPECT_TRUE(line->isHidden());

    live->noteRefusedPhone(0xab12, "192.0.2.7");
    EXPECT_FALSE(line->isHidden()); // at once, before the next refresh
    // The id is printed in hexadecimal, without a prefix or leading zeros.
    EXPECT_EQ(line->text(), QStringLiteral("no free singer for phone ab12 from 192.0.2.7"));
    EXPECT_EQ(line->palette().color(QPalette::WindowText), Style::secondary(line->palette()));
    // Under the last panel and its divider, above the overlay switch.
    QApplication::processEvents();
    EXPECT_GT(line->y(), window.panel(0x12)->geometry().bottom());
    EXPECT_LT(line->y(), window.overlayToggle()->y());

    // Moves the clock on by `later` ms, keeps both phones heard so that their panels stay,
    // refreshes, and tells whether the line shows. The steps add up from call to call, so the
    // order of the checks below matters.
    const auto at = [&](std::int64_t later) {
        clockMs += later;
        singers[0]->lastSeen = singers[1]->lastSeen = clockMs;
        live->refresh();
        return !line->isHidden();
    };
    // Still there 4999 ms after the refusal; the next call makes it 5000 and the line goes.
    EXPECT_TRUE(at(4999));
    EXPECT_FALSE(at(1)); // 5 s after the refusal
    // A later refusal shows again, with its own text.
    live->noteRefusedPhone(0xffffffffffffffffu, "host.example");
    // The largest 64-bit id needs all 16 hexadecimal digits, so a cut to 32 bits would show here.
    EXPECT_EQ(line->text(),
              QStringLiteral("no free singer for phone ffffffffffffffff from host.example"));
    // A refresh at the same clock time: the new refusal counts from its own moment, not from the
    // first one's.
    EXPECT_TRUE(at(0));
}

TEST(AppIconLook, DrawsAtTheSizesAsked) {
    uitest::app();
    const QIcon icon = appIcon();
    ASSERT_FALSE(icon.isNull());
    for (int size : {16, 48, 256}) {
        const QImage img = icon.pixmap(size, size).toImage();
        // QIcon may give a smaller picture than asked for, so the size is asserted before pixels
        // are read at places worked out from it.
        ASSERT_EQ(img.width(), size);
        // Opaque in the middle, clear in the very corner (rounded).
        EXPECT_EQ(img.pixelColor(size / 2, size / 2).alpha(), 255) << size;
        EXPECT_EQ(img.pixelColor(0, 0).alpha(), 0) << size;
    }
}

TEST_F(ControlPanelTest, ClosingTheWindowQuits) {
    ControlPanel window(*live);
    window.show();
    // Runs once exec() has started its loop. Closing the window before that would lose the quit,
    // as there would be no loop to end yet.
    QTimer::singleShot(0, &window, [&] { window.close(); });
    // If closing does not end the loop, this does so after 10 s with code 7, and the test fails
    // instead of hanging.
    QTimer::singleShot(10000, &window, [] { QCoreApplication::exit(7); }); // guard
    // 0 is the code of an ordinary quit, which tells it apart from the guard's 7.
    EXPECT_EQ(QCoreApplication::exec(), 0);
}

} // namespace
