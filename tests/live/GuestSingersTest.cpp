// What a guest's page is told about its singer, and that its wishes reach
// that singer only while it is bound to the page's phone from the page's
// address.

#include "live/GuestSingers.h"

#include <gtest/gtest.h>

#include <map>

#include "settings/Settings.h"
#include "support/Process.h"
#include "support/SavedFloat.h"

namespace {

using testsupport::savedFloat;

class GuestSingersTest : public ::testing::Test {
  protected:
    void SetUp() override { Settings::setDatabasePath(config.file("settings.sqlite3")); }

    // The singer in `slot` bound to phone `id` at `host`.
    Singer& bind(std::size_t slot, std::uint64_t id, const std::string& host) {
        Singer& s = *ctx.singers[slot];
        s.id.store(id);
        s.setHost(host);
        return s;
    }

    testsupport::TempDir config;
    LiveContext ctx{RunSettings{}, nullptr};
    std::map<std::uint64_t, std::string> told; // the last text for each peer
    int tells = 0;
    GuestSingers guests{ctx, [this](std::uint64_t token, const std::string& text) {
                            told[token] = text;
                            ++tells;
                        }};
};

TEST_F(GuestSingersTest, PageIsToldItsSingerAndWhatChangesInIt) {
    Singer& s = bind(2, 0xa1, "192.0.2.7");
    Settings::setNickname(0xa1, "Ann \"A\"\\\n");
    guests.bound(7, 0xa1, 2, "192.0.2.7");
    // The nickname as the store keeps it (the line feed a space), in JSON.
    EXPECT_EQ(told[7], "{\"singer\":3,\"colour\":\"#ffe14d\",\"name\":\"Ann \\\"A\\\"\\\\ \","
                       "\"muted\":false,\"echo\":20}");
    // Nothing new, nothing told; a change elsewhere is told at the next look.
    guests.refresh();
    EXPECT_EQ(tells, 1);
    s.params.reverb.set(44.6f);
    s.muted.store(true);
    guests.refresh();
    EXPECT_EQ(told[7], "{\"singer\":3,\"colour\":\"#ffe14d\",\"name\":\"Ann \\\"A\\\"\\\\ \","
                       "\"muted\":true,\"echo\":45}");
    // Another phone takes the singer: the page has none; and none when the
    // web side says so.
    s.id.store(0xb2);
    guests.refresh();
    EXPECT_EQ(told[7], "{\"singer\":0}");
    bind(2, 0xa1, "192.0.2.7");
    guests.refresh();
    EXPECT_NE(told[7], "{\"singer\":0}");
    guests.bound(7, 0xa1, -1, "192.0.2.7");
    EXPECT_EQ(told[7], "{\"singer\":0}");
    const int before = tells;
    guests.refresh();
    guests.mute(7, true);
    EXPECT_EQ(tells, before) << "a page gone is told nothing more";
}

TEST_F(GuestSingersTest, WishesReachTheGuestsOwnSingerOnly) {
    Singer& ann = bind(0, 0xa1, "192.0.2.7");
    Singer& bob = bind(1, 0xb2, "192.0.2.8");
    guests.bound(1, 0xa1, 0, "192.0.2.7");
    guests.bound(2, 0xb2, 1, "192.0.2.8");

    guests.mute(1, true);
    guests.echo(1, 70.0f);
    EXPECT_TRUE(ann.muted.load());
    EXPECT_EQ(ann.params.reverb.get(), 70.0f);
    EXPECT_EQ(savedFloat("reverb", 0xa1), 70.0f);
    EXPECT_FALSE(bob.muted.load());
    EXPECT_EQ(bob.params.reverb.get(), 20.0f);
    EXPECT_EQ(savedFloat("reverb", 0xb2), std::nullopt);
    guests.mute(1, false);
    EXPECT_FALSE(ann.muted.load());

    // The peer's singer no longer bound to its phone from its address (its
    // id from another address, another phone in the slot, its host
    // changed), an unknown peer, an echo out of range: nothing changes.
    struct Case {
        const char* what;
        std::uint64_t boundId;
        const char* boundHost;
        std::uint64_t token;
        float echo;
    };
    const Case cases[] = {
        {"another phone in the slot", 0xc3, "192.0.2.7", 1, 30.0f},
        {"the phone from another address", 0xa1, "192.0.2.99", 1, 30.0f},
        {"an unknown peer", 0xa1, "192.0.2.7", 9, 30.0f},
        {"above 100 %", 0xa1, "192.0.2.7", 1, 100.5f},
        {"below 0 %", 0xa1, "192.0.2.7", 1, -1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bind(0, c.boundId, c.boundHost);
        if (c.echo >= 0.0f && c.echo <= 100.0f)
            guests.mute(c.token, true);
        guests.echo(c.token, c.echo);
        EXPECT_FALSE(ann.muted.load());
        EXPECT_EQ(ann.params.reverb.get(), 70.0f);
        EXPECT_FALSE(bob.muted.load());
        EXPECT_EQ(bob.params.reverb.get(), 20.0f);
    }
    EXPECT_EQ(savedFloat("reverb", 0xa1), 70.0f);
    EXPECT_EQ(savedFloat("reverb", 0xc3), std::nullopt);
}

} // namespace
