#include <cmath>

#include "UiTest.h"
#include "ui/JoinCard.h"
#include "ui/OverlayView.h"
#include "ui/OverlayWindow.h"
#include "ui/SingerCard.h"

namespace {

using uitest::Fixture;

TEST(WaveBars, GeometryHueAndOpacity) {
    std::vector<float> wave(150, 0.0f);
    wave[1] = 0.25f;
    wave[2] = 1.0f;
    wave[3] = 3.0f;
    wave[149] = 0.5f;
    const std::vector<WaveBar> bars = SingerCard::bars(wave, 200, 44);
    ASSERT_EQ(bars.size(), 150u);
    const double step = 4.0 / 3.0;
    struct Case {
        std::size_t i;
        double height, hue, opacity;
    } cases[] = {
        {0, 1.5, 0.53, 0.25},
        {1, 22.0, 0.47, 0.25 + 0.75 / 150},
        {2, 44.0, 0.41, 0.25 + 1.5 / 150},
        {3, 44.0, 0.41, 0.25 + 2.25 / 150},
        {149, std::sqrt(0.5) * 44, 0.41, 0.995},
    };
    for (const Case& c : cases) {
        const WaveBar& b = bars[c.i];
        EXPECT_NEAR(b.rect.x(), step * static_cast<double>(c.i), 1e-9) << c.i;
        EXPECT_DOUBLE_EQ(b.rect.width(), 1.0) << c.i;
        EXPECT_NEAR(b.radius, 2.0 / 3.0, 1e-12) << c.i;
        EXPECT_NEAR(b.rect.height(), c.height, 1e-9) << c.i;
        EXPECT_NEAR(b.rect.center().y(), 22.0, 1e-9) << c.i; // centred
        EXPECT_NEAR(b.hue, c.hue, 1e-9) << c.i;
        EXPECT_NEAR(b.opacity, c.opacity, 1e-9) << c.i;
    }
    EXPECT_TRUE(SingerCard::bars({}, 200, 44).empty());
    // Few points: wide bars, step - 1 wide.
    const auto two = SingerCard::bars({0.0f, 0.0f}, 200, 44);
    EXPECT_DOUBLE_EQ(two[1].rect.x(), 100.0);
    EXPECT_DOUBLE_EQ(two[1].rect.width(), 99.0);
    EXPECT_DOUBLE_EQ(two[1].radius, 50.0);
}

TEST(OverlayPlacement, TopRightOfTheWorkArea) {
    EXPECT_EQ(OverlayWindow::topLeft(QRect(0, 0, 800, 575), QSize(380, 420)), QPoint(408, 140));
    EXPECT_EQ(OverlayWindow::topLeft(QRect(1920, 30, 2560, 1410), QSize(380, 420)),
              QPoint(1920 + 2560 - 392, 170));
}

TEST(SingerCardLook, NameFrameIs110PointsWhateverTheName) {
    uitest::app();
    SingerRow row;
    // One line within the 110-point frame: the card grows no wider for it.
    row.name = QStringLiteral("A very long nickname that does not fit");
    SingerCard card(row);
    EXPECT_EQ(card.sizeHint(), QSize(16 + 110 + 12 + 200 + 16, 10 + 44 + 10));
    // A short name or none leaves the frame as wide: the waveform stays put.
    for (const char* name : {"Jo", ""}) {
        row.name = QString::fromLatin1(name);
        card.setRow(row);
        EXPECT_EQ(card.sizeHint(), QSize(354, 64)) << name;
        EXPECT_EQ(card.size(), QSize(354, 64)) << name;
    }
    // The waveform starts 16 + 110 + 12 = 138 points from the left edge,
    // whatever the name.
    row.wave.assign(150, 1.0f);
    const auto waveArea = [&](const char* name) {
        row.name = QString::fromLatin1(name);
        card.setRow(row);
        return card.grab().toImage().copy(QRect(137, 0, 354 - 137, 64));
    };
    const QImage unnamed = waveArea("");
    EXPECT_EQ(unnamed, waveArea("Jo"));
    EXPECT_NE(unnamed.pixelColor(1, 32), unnamed.pixelColor(0, 32)); // first bar at 138
    EXPECT_EQ(unnamed.pixelColor(0, 32), unnamed.pixelColor(0, 4));  // gap: background only
    // The background: near-black at 85 %.
    const QImage img = card.grab().toImage();
    const QColor c = img.pixelColor(card.width() / 2, 4);
    EXPECT_NEAR(c.alphaF(), 0.85, 0.01);
    EXPECT_NEAR(c.redF(), 0.08, 0.01);
}

struct OverlayViewTest : Fixture {
    OverlayViewTest() { live->setOverlayOn(true); }
};

TEST_F(OverlayViewTest, CardsForSingersOnlyStackedFromTheTopRight) {
    OverlayView view(*live);
    view.resize(380, 420);
    bind(0, 0x81);
    Singer& b = bind(1, 0x82);
    Singer& c = bind(2, 0x83);
    play(b, 0.3f, 30);
    play(c, 0.3f, 30);
    live->refresh();
    auto cards = view.cards();
    ASSERT_EQ(cards.size(), 2u); // the singer who has not sung has no card
    EXPECT_EQ(cards[0]->id(), 0x82u);
    EXPECT_EQ(cards[1]->id(), 0x83u);
    // Slides in from the right edge, fading in; settles at the top right.
    EXPECT_GE(cards[0]->x(), 380 - cards[0]->width());
    EXPECT_TRUE(uitest::waitUntil([&] {
        return cards[0]->pos() == QPoint(380 - cards[0]->width(), 0) &&
               cards[1]->pos() == QPoint(380 - cards[1]->width(), 64 + 10) &&
               cards[1]->opacity() == 1.0;
    }));

    // The upper singer stops: 1.5 s later its card fades out and the other
    // moves up.
    play(b, 0.0f, 25);
    clockMs += 1500;
    b.lastSeen = clockMs;
    c.lastSeen = clockMs;
    play(c, 0.3f, 5);
    live->refresh();
    cards = view.cards();
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0]->id(), 0x83u);
    EXPECT_EQ(view.leavingCount(), 1);
    EXPECT_TRUE(uitest::waitUntil([&] {
        return view.leavingCount() == 0 && cards[0]->pos() == QPoint(380 - cards[0]->width(), 0);
    }));

    // Overlay off: every card leaves.
    live->setOverlayOn(false);
    EXPECT_TRUE(view.cards().empty());
    EXPECT_EQ(view.leavingCount(), 1);
}

TEST_F(OverlayViewTest, PanelGrowsForSixCardsOnly) {
    OverlayWindow overlay(*live);
    overlay.show();
    EXPECT_EQ(overlay.size(), QSize(380, 420));
    EXPECT_FALSE(overlay.windowIcon().isNull());
    const auto singAll = [&](int count) {
        for (int slot = 0; slot < count; ++slot) {
            Singer& s = bind(slot, 0xc0 + static_cast<std::uint64_t>(slot));
            play(s, 0.3f, 30);
        }
        live->refresh();
    };
    singAll(5);
    EXPECT_EQ(overlay.size(), QSize(380, 420)); // 5 x 64 + 4 x 10 = 360
    singAll(6);
    const auto cards = overlay.view()->cards();
    ASSERT_EQ(cards.size(), 6u);
    EXPECT_EQ(overlay.size(), QSize(380, 434)); // the sixth card's bottom at 433
    ASSERT_TRUE(uitest::waitUntil([&] { return cards[5]->pos() == QPoint(380 - 354, 370); }));
    for (SingerCard* c : cards)
        EXPECT_TRUE(overlay.rect().contains(c->geometry())) << c->y();

    // The sixth stops: its card fades out whole, then the panel shrinks back.
    Singer& last = *singers[5];
    play(last, 0.0f, 25);
    clockMs += 1500;
    for (auto& s : singers)
        s->lastSeen = clockMs;
    for (int slot = 0; slot < 5; ++slot)
        play(*singers[static_cast<std::size_t>(slot)], 0.3f, 5);
    live->refresh();
    EXPECT_EQ(overlay.view()->cards().size(), 5u);
    EXPECT_EQ(overlay.size(), QSize(380, 434));
    EXPECT_TRUE(uitest::waitUntil([&] { return overlay.view()->leavingCount() == 0; }));
    EXPECT_EQ(overlay.size(), QSize(380, 420));

    // The work area bounds the growth.
    EXPECT_EQ(OverlayWindow::heightFor(434, QRect(0, 0, 800, 560)), 420);
    EXPECT_EQ(OverlayWindow::heightFor(434, QRect(0, 0, 800, 570)), 430);
    EXPECT_EQ(OverlayWindow::heightFor(434, QRect(0, 0, 800, 1000)), 434);
    EXPECT_EQ(OverlayWindow::heightFor(0, QRect(0, 0, 800, 1000)), 420);
}

// Points per module: as close to a 280-point code as whole points allow,
// never under 5, and never wider than the card's content.
TEST(JoinCardLook, ModulesOfAtLeastFivePointsWithinTheCard) {
    struct Case {
        int modules, module;
    } cases[] = {{33, 8}, {37, 7}, {41, 6}, {45, 6}, {53, 5}, {57, 5}, {65, 4}, {400, 1}};
    for (const Case& c : cases)
        EXPECT_EQ(JoinCard::moduleFor(c.modules, 322), c.module) << c.modules;

    uitest::app();
    JoinCard card(QStringLiteral("https://192.168.178.20:50506/"));
    EXPECT_EQ(card.width(), 354); // as wide as a singer card
    ASSERT_GT(card.code().size, 0);
    const int modules = card.code().size + 2 * JoinCard::quietModules;
    EXPECT_EQ(card.module(), JoinCard::moduleFor(modules, 354 - 32));
    const QRect code = card.codeRect();
    EXPECT_TRUE(QRect(16, 0, 322, card.height()).contains(code));
    // The quiet zone white, the finder pattern's corner module black (the
    // code's top-left module is always dark), the card around it dark.
    const QImage img = card.grab().toImage();
    const int m = card.module();
    EXPECT_EQ(img.pixelColor(code.topLeft() + QPoint(m, m)), QColor(Qt::white));
    EXPECT_EQ(img.pixelColor(code.topLeft() + QPoint(4 * m + m / 2, 4 * m + m / 2)),
              QColor(Qt::black));
    EXPECT_EQ(img.pixelColor(code.left() - 2, code.center().y()).redF() < 0.2, true);
}

TEST_F(OverlayViewTest, JoinCardBelowTheCardsWhileASingerIsFree) {
    live->setJoinCodeOn(true);
    live->setWebAddress(QStringLiteral("https://10.0.0.2:50506/"));
    OverlayView view(*live);
    view.resize(380, 900);
    view.show();
    JoinCard* join = view.joinCard();
    ASSERT_NE(join, nullptr);
    live->refresh();
    // No singer: at the top right, slid and faded in.
    EXPECT_TRUE(view.joinShown());
    EXPECT_TRUE(uitest::waitUntil(
        [&] { return join->pos() == QPoint(380 - 354, 0) && join->opacity() == 1.0; }));
    EXPECT_EQ(view.extent(), join->height());
    EXPECT_TRUE(view.cardArea().contains(QPoint(200, join->height() / 2)));

    // Two singers sing: it moves below their cards.
    play(bind(0, 0xe0), 0.3f, 30);
    play(bind(1, 0xe1), 0.3f, 30);
    live->refresh();
    EXPECT_TRUE(uitest::waitUntil([&] { return join->pos() == QPoint(380 - 354, 2 * 74); }));
    EXPECT_EQ(view.extent(), 2 * 74 + join->height());

    // All six bound (four of them not singing): no singer free, it fades
    // out where it is and goes; the shape no longer holds it.
    for (int slot = 2; slot < 6; ++slot)
        bind(slot, 0xe0 + static_cast<std::uint64_t>(slot));
    live->refresh();
    EXPECT_FALSE(view.joinShown());
    EXPECT_TRUE(uitest::waitUntil([&] { return join->isHidden(); }));
    EXPECT_FALSE(view.cardArea().contains(QPoint(200, 2 * 74 + join->height() / 2)));
    EXPECT_EQ(view.extent(), 2 * 64 + 10);

    // One is unbound: back, below the cards. The switch takes it away at once.
    singers[5]->id = 0;
    live->refresh();
    EXPECT_TRUE(view.joinShown());
    EXPECT_TRUE(uitest::waitUntil(
        [&] { return join->pos() == QPoint(380 - 354, 2 * 74) && join->opacity() == 1.0; }));
    live->setJoinCodeOn(false);
    EXPECT_FALSE(view.joinShown());
    EXPECT_TRUE(uitest::waitUntil([&] { return join->isHidden(); }));
    live->setJoinCodeOn(true);
    EXPECT_TRUE(view.joinShown());
}

TEST_F(OverlayViewTest, NoJoinCardWhileThePageIsOff) {
    live->setJoinCodeOn(true);
    OverlayView view(*live);
    live->refresh();
    EXPECT_EQ(view.joinCard(), nullptr);
    EXPECT_EQ(view.extent(), 0);
}

} // namespace
