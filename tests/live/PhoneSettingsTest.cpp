// A phone's voice cells and the words they are saved under.

#include "live/PhoneSettings.h"

#include <gtest/gtest.h>

#include <thread>

#include "settings/Settings.h"
#include "support/Process.h"
#include "support/SavedFloat.h"

namespace {

using testsupport::savedFloat;

class PhoneSettingsTest : public ::testing::Test {
  protected:
    void SetUp() override { Settings::setDatabasePath(config.file("settings.sqlite3")); }
    testsupport::TempDir config;
};

TEST_F(PhoneSettingsTest, EveryCellHasItsOwnWordBothWays) {
    struct Case {
        const char* word;
        Param ChainParams::*cell;
    };
    const Case cases[] = {
        {"volume", &ChainParams::volumeDb},   {"gate", &ChainParams::gateDb},
        {"level", &ChainParams::level},       {"gateOn", &ChainParams::gateOn},
        {"lowCut", &ChainParams::lowCut},     {"reverb", &ChainParams::reverb},
        {"stopHowl", &ChainParams::stopHowl},
    };
    std::uint64_t id = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        ChainParams saved;
        PhoneSettings::save(saved, id, c.cell, 1234.5f);
        EXPECT_EQ((saved.*c.cell).get(), 1234.5f);
        EXPECT_EQ(savedFloat(c.word, id), 1234.5f);

        // Only that cell changes on load; the others keep what they held.
        ChainParams loaded;
        loaded.volumeDb.set(-7.0f);
        // loadNow never waits: another thread (the store's) may hold the
        // copy at this moment, and then it tells so and is tried again.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        bool read = false;
        while (!(read = PhoneSettings::loadNow(loaded, id)) &&
               std::chrono::steady_clock::now() < deadline) {
        }
        ASSERT_TRUE(read);
        for (const Case& other : cases) {
            const float expected = other.cell == c.cell ? 1234.5f
                                   : other.cell == &ChainParams::volumeDb
                                       ? -7.0f
                                       : (ChainParams{}.*other.cell).get();
            EXPECT_EQ((loaded.*other.cell).get(), expected) << other.word;
        }
        ++id;
    }
}

} // namespace
