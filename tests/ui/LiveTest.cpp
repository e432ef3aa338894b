#include <QSignalSpy>

#include "UiTest.h"
#include "settings/Settings.h"

namespace {

using uitest::Fixture;

struct LiveTest : Fixture {};

TEST_F(LiveTest, NoPhoneLeavesRowsEmptyAndOnlyMovesTheClock) {
    QSignalSpy rows(live.get(), &Live::rowsChanged);
    QSignalSpy now(live.get(), &Live::nowChanged);
    live->refresh();
    clockMs += 33;
    live->refresh();
    live->refresh(); // same time: no notification for an unchanged clock
    EXPECT_TRUE(live->rows().empty());
    EXPECT_EQ(rows.count(), 0);
    EXPECT_EQ(now.count(), 2);
    EXPECT_DOUBLE_EQ(live->now(), 1000.033);
}

TEST(LiveSchedule, ThirtyRefreshesASecondWithoutCatchingUp) {
    constexpr std::int64_t ms = 1'000'000;
    std::int64_t tick = 0, t = 0;
    for (int i = 0; i < 30; ++i) { // every firing on time
        const std::int64_t wait = Live::nextRefreshMs(tick, t);
        EXPECT_TRUE(wait == 33 || wait == 34) << i << ": " << wait;
        t += wait * ms;
    }
    EXPECT_EQ(tick, 30);
    EXPECT_EQ(t, 1000 * ms); // not 990, as with a plain 33 ms interval

    // Fired 100 ms late: the missed refreshes are skipped.
    t = 1100 * ms + ms / 2;
    EXPECT_EQ(Live::nextRefreshMs(tick, t), 33); // due at 1133.3 ms
    EXPECT_EQ(tick, 34);
    // Fired a little before its time: no second refresh for the same tick.
    t = 1133 * ms;
    EXPECT_EQ(Live::nextRefreshMs(tick, t), 34); // due at 1166.7 ms
    EXPECT_EQ(tick, 35);
}

TEST_F(LiveTest, StartedModelKeepsRefreshing) {
    bind(0, 0xa0);
    live->start();
    EXPECT_TRUE(uitest::waitUntil([&] { return live->rows().size() == 1; }));
    for (int i = 1; i <= 3; ++i) { // the timer fires again and again
        clockMs += 1000;
        EXPECT_TRUE(uitest::waitUntil([&] {
            return live->now() == static_cast<double>(clockMs) / 1000.0;
        })) << i;
    }
}

TEST_F(LiveTest, EqualRowsDoNotNotify) {
    bind(0, 0xa1);
    QSignalSpy rows(live.get(), &Live::rowsChanged);
    for (int i = 0; i < 80; ++i) { // the meter reaches its floor of -100
        live->refresh();
        clockMs += 33;
        singers[0]->lastSeen = clockMs;
    }
    const int settled = static_cast<int>(rows.count());
    live->refresh();
    live->refresh();
    EXPECT_EQ(rows.count(), settled);
    live->setRows(live->rows());
    EXPECT_EQ(rows.count(), settled);
    std::vector<SingerRow> changed = live->rows();
    changed[0].bufferMs = 1.0;
    live->setRows(changed);
    EXPECT_EQ(rows.count(), settled + 1);

    // A NaN is never equal to itself, so such rows always notify.
    changed[0].outDb = std::numeric_limits<float>::quiet_NaN();
    live->setRows(changed);
    live->setRows(changed);
    EXPECT_EQ(rows.count(), settled + 3);
}

TEST_F(LiveTest, RowDroppedThreeSecondsAfterTheLastDatagram) {
    bind(1, 0xb2);
    const std::int64_t heard = clockMs;
    clockMs = heard + 2999;
    live->refresh();
    ASSERT_EQ(live->rows().size(), 1u);
    EXPECT_EQ(live->rows()[0].slot, 1);
    clockMs = heard + 3000;
    live->refresh();
    EXPECT_TRUE(live->rows().empty());
    singers[1]->lastSeen = clockMs; // the next datagram brings it back
    live->refresh();
    EXPECT_EQ(live->rows().size(), 1u);
}

TEST_F(LiveTest, NamesComeFromTheStoreWhenARowIsCreated) {
    Settings::setNickname(0xc4, "Mia");
    Settings::setNickname(0xc5, "");
    bind(2, 0xc3);
    bind(3, 0xc4);
    bind(4, 0xc5);
    live->refresh();
    ASSERT_EQ(live->rows().size(), 3u);
    EXPECT_EQ(live->rows()[0].name, QStringLiteral("Phone 3"));
    EXPECT_EQ(live->rows()[1].name, QStringLiteral("Mia"));
    EXPECT_EQ(live->rows()[2].name, QString());

    // An existing row keeps its name; the store is read again only for a new row.
    Settings::setNickname(0xc3, "Later");
    live->refresh();
    EXPECT_EQ(live->rows()[0].name, QStringLiteral("Phone 3"));
}

TEST_F(LiveTest, RenameSavesAndRenamesTheRow) {
    bind(0, 0xd1);
    live->refresh();
    QSignalSpy rows(live.get(), &Live::rowsChanged);
    live->rename(0xd1, QStringLiteral("Ana"));
    EXPECT_EQ(rows.count(), 1);
    EXPECT_EQ(live->rows()[0].name, QStringLiteral("Ana"));
    EXPECT_EQ(Settings::nickname(0xd1), std::optional<std::string>("Ana"));

    // No row: only the save; the phone's next row takes the name.
    live->rename(0xd2, QStringLiteral("Bo"));
    EXPECT_EQ(rows.count(), 1);
    bind(1, 0xd2);
    live->refresh();
    EXPECT_EQ(live->rows()[1].name, QStringLiteral("Bo"));
}

TEST_F(LiveTest, MeterHoldsAndFallsByOneAndAHalfDbPerRefresh) {
    Singer& s = bind(0, 0xe1);
    live->refresh();
    EXPECT_FLOAT_EQ(live->rows()[0].outDb, -91.5f); // a new silent row
    s.chain.outPeak.set(1.0f);
    live->refresh();
    EXPECT_FLOAT_EQ(live->rows()[0].outDb, 0.0f);
    EXPECT_EQ(s.chain.outPeak.get(), 0.0f); // taken with the exchange
    for (int i = 1; i <= 66; ++i) {
        live->refresh();
        ASSERT_FLOAT_EQ(live->rows()[0].outDb, -1.5f * static_cast<float>(i)) << i;
    }
    for (int i = 0; i < 3; ++i) {
        live->refresh();
        EXPECT_NEAR(live->rows()[0].outDb, -100.0f, 1e-3f);
    }
    s.chain.outPeak.set(0.1f); // a new peak shows at once
    live->refresh();
    EXPECT_NEAR(live->rows()[0].outDb, -20.0f, 1e-4f);
}

TEST_F(LiveTest, LinkFiguresComeFromTheSlotsEntry) {
    bind(5, 0xf6);
    links[5] = {12.5, 3, 7};
    live->refresh();
    EXPECT_DOUBLE_EQ(live->rows()[0].bufferMs, 12.5);
    EXPECT_EQ(live->rows()[0].dropouts, 3);
    EXPECT_EQ(live->rows()[0].concealed, 7);
}

TEST_F(LiveTest, SingingTimeAndTheVisibleRows) {
    Singer& s = bind(0, 0x51);
    live->refresh();
    EXPECT_EQ(live->rows()[0].lastSinging, 0.0);
    EXPECT_TRUE(live->visibleRows().empty()); // connected, never sang

    play(s, 0.3f, 40);
    live->refresh();
    const double sang = live->now();
    EXPECT_EQ(live->rows()[0].lastSinging, sang);
    EXPECT_EQ(live->rows()[0].wave.size(), 150u);
    ASSERT_EQ(live->visibleRows().size(), 1u);

    // Silence pushes the loud points out of the last 20: lastSinging stays.
    play(s, 0.0f, 21);
    clockMs += 1499;
    s.lastSeen = clockMs;
    live->refresh();
    EXPECT_EQ(live->rows()[0].lastSinging, sang);
    EXPECT_EQ(live->visibleRows().size(), 1u);
    clockMs += 1;
    live->refresh();
    EXPECT_TRUE(live->visibleRows().empty());

    // The overlay switch empties the list whatever the rows.
    play(s, 0.3f, 5);
    live->refresh();
    EXPECT_EQ(live->visibleRows().size(), 1u);
    live->setOverlayOn(false);
    EXPECT_TRUE(live->visibleRows().empty());
    live->setOverlayOn(true);
}

TEST_F(LiveTest, QuietPointsAreNotSinging) {
    Singer& s = bind(0, 0x52);
    play(s, 0.02f, 40);
    live->refresh();
    EXPECT_EQ(live->rows()[0].lastSinging, 0.0);
}

TEST_F(LiveTest, AnotherPhoneOnTheSameSlotGetsANewRow) {
    Singer& s = bind(2, 0x71);
    live->refresh();
    live->rename(0x71, QStringLiteral("Old"));
    s.chain.outPeak.set(1.0f);
    live->refresh();
    s.id = 0x72; // taken over by the receiver
    live->refresh();
    ASSERT_EQ(live->rows().size(), 1u);
    EXPECT_EQ(live->rows()[0].id, 0x72u);
    EXPECT_EQ(live->rows()[0].slot, 2);
    EXPECT_EQ(live->rows()[0].name, QStringLiteral("Phone 3"));
    EXPECT_FLOAT_EQ(live->rows()[0].outDb, -91.5f);
}

TEST_F(LiveTest, OverlaySwitchIsSavedOnEveryAssignment) {
    QSignalSpy changed(live.get(), &Live::overlayOnChanged);
    const bool start = live->overlayOn();
    live->setOverlayOn(start);
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(Settings::overlayFlag(), start);
    live->setOverlayOn(!start);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(Settings::overlayFlag(), !start);
    live->setOverlayOn(start);
    EXPECT_EQ(changed.count(), 2);

    // Saved in the store, not only held: another process reads it back.
    live->setOverlayOn(false);
    const auto result = testsupport::run(
        {"/proc/self/exe", "--gtest_filter=OverlayReadBack.*"},
        {{"XDG_CONFIG_HOME", uitest::configHome()}, {"TUNVOY_EXPECT_OVERLAY", "0"}});
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
    live->setOverlayOn(true);
}

// Runs only as the child of the test above.
TEST(OverlayReadBack, ModelStartsWithTheSavedFlag) {
    const char* expected = std::getenv("TUNVOY_EXPECT_OVERLAY");
    if (!expected)
        GTEST_SKIP() << "child of OverlaySwitchIsSavedOnEveryAssignment";
    std::array<LinkStat, 6> links{};
    Live live({}, links.data(), [] { return std::int64_t{0}; });
    EXPECT_EQ(live.overlayOn(), std::string(expected) == "1");
}

// The switch of the singers as microphones: off in a fresh store, and saved
// on every assignment as the overlay's is.
TEST_F(LiveTest, MicrophonesSwitchIsOffUntilSwitchedOnAndSaved) {
    auto readBack = [](const std::string& home, const char* expected) {
        const auto result =
            testsupport::run({"/proc/self/exe", "--gtest_filter=MicrophonesReadBack.*"},
                             {{"XDG_CONFIG_HOME", home}, {"TUNVOY_EXPECT_MICROPHONES", expected}});
        EXPECT_EQ(result.status, 0) << result.output;
        EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
    };
    testsupport::TempDir fresh;
    readBack(fresh.path(), "0");

    QSignalSpy changed(live.get(), &Live::microphonesOnChanged);
    live->setMicrophonesOn(true);
    live->setMicrophonesOn(true);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_TRUE(Settings::microphonesFlag());
    readBack(uitest::configHome(), "1");
    live->setMicrophonesOn(false);
    EXPECT_EQ(changed.count(), 2);
    readBack(uitest::configHome(), "0");
}

// Runs only as the child of the test above.
TEST(MicrophonesReadBack, ModelStartsWithTheSavedSwitch) {
    const char* expected = std::getenv("TUNVOY_EXPECT_MICROPHONES");
    if (!expected)
        GTEST_SKIP() << "child of MicrophonesSwitchIsOffUntilSwitchedOnAndSaved";
    std::array<LinkStat, 6> links{};
    Live live({}, links.data(), [] { return std::int64_t{0}; });
    EXPECT_EQ(live.microphonesOn(), std::string(expected) == "1");
}

} // namespace

namespace {

// The join card's rule: the page is on, its switch is on, and a singer is
// free as the receiver sees it for a new phone (unbound, or its phone
// silent for more than PhoneRouter::staleMs, 30 s).
TEST_F(LiveTest, JoinCardShowsWhileTheAppIsOnAndASingerIsFree) {
    live->setJoinCodeOn(true);
    live->setWebAddress(QStringLiteral("https://10.0.0.2:50506/"));
    QSignalSpy free(live.get(), &Live::singerFreeChanged);
    live->refresh();
    EXPECT_TRUE(live->singerFree());
    EXPECT_TRUE(live->joinCardShown());

    for (int slot = 0; slot < 6; ++slot)
        bind(slot, 0xd0 + static_cast<std::uint64_t>(slot));
    live->refresh();
    EXPECT_FALSE(live->singerFree());
    EXPECT_FALSE(live->joinCardShown());
    EXPECT_EQ(free.count(), 1);

    // The phone on slot 3 goes quiet; the others sing on.
    struct Case {
        std::int64_t silentMs;
        bool free;
    } cases[] = {{3000, false}, {30000, false}, {30001, true}};
    const std::int64_t quietSince = clockMs;
    for (const Case& c : cases) {
        clockMs = quietSince + c.silentMs;
        for (int slot = 0; slot < 6; ++slot)
            if (slot != 3)
                singers[static_cast<std::size_t>(slot)]->lastSeen = clockMs;
        live->refresh();
        EXPECT_EQ(live->singerFree(), c.free) << c.silentMs;
        EXPECT_EQ(live->joinCardShown(), c.free) << c.silentMs;
    }
    EXPECT_EQ(free.count(), 2);

    // It binds again: all six sing. One is unbound: free at once.
    singers[3]->lastSeen = clockMs;
    live->refresh();
    EXPECT_FALSE(live->joinCardShown());
    // The host page frees slot 2's phone: free while that phone is bound.
    std::array<std::atomic<std::uint64_t>, 6> freed{};
    live->watchFreed(freed.data());
    freed[2] = 0xd2;
    live->refresh();
    EXPECT_TRUE(live->joinCardShown());
    freed[2] = 0;
    live->refresh();
    EXPECT_FALSE(live->joinCardShown());
    singers[5]->id = 0;
    live->refresh();
    EXPECT_TRUE(live->joinCardShown());

    // The waveforms' switch plays no part; the join code's own does, and
    // is saved.
    live->setOverlayOn(false);
    EXPECT_TRUE(live->joinCardShown());
    live->setOverlayOn(true);
    QSignalSpy switched(live.get(), &Live::joinCodeOnChanged);
    live->setJoinCodeOn(false);
    live->setJoinCodeOn(false);
    EXPECT_EQ(switched.count(), 1);
    EXPECT_FALSE(live->joinCardShown());
    EXPECT_FALSE(Settings::joinCodeFlag());
    live->setJoinCodeOn(true);
    EXPECT_TRUE(Settings::joinCodeFlag());
    // No page, no code.
    live->setWebAddress(QString());
    EXPECT_FALSE(live->joinCardShown());
}

} // namespace
