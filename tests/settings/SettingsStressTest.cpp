#include "settings/Settings.h"

#include "support/Process.h"
#include "support/SavedFloat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

// The store at a database file in a temporary directory. Also built for the
// ThreadSanitizer run.

namespace {

using testsupport::savedFloat;

// The receiver thread loads while the main thread saves: every load sees a
// value that was saved before or after it (saves only go up), never a torn
// or foreign one, and untouched words stay untouched.
TEST(SettingsStress, LoadAndSaveFromTwoThreads) {
    testsupport::TempDir tmp;
    Settings::setDatabasePath(tmp.file("settings.sqlite3"));
    constexpr int saves = 300;
    std::atomic<bool> done{false};
    std::atomic<int> loads{0};
    std::atomic<bool> wrong{false};
    std::thread receiver([&] {
        float last = 0.0f;
        while (!done.load()) {
            const float v = savedFloat("gate", 42).value_or(0.0f);
            if (v < last || v > saves || savedFloat("level", 42))
                wrong = true;
            last = v;
            loads.fetch_add(1);
        }
    });
    for (int i = 1; i <= saves; ++i) {
        Settings::save(42, "gate", static_cast<float>(i));
        Settings::setNickname(42, std::to_string(i));
        Settings::setOverlayFlag(i % 2 == 0);
        ASSERT_EQ(savedFloat("gate", 42), static_cast<float>(i));
        ASSERT_EQ(Settings::nickname(42), std::to_string(i));
    }
    // Let the receiver see the last value at least once before it stops.
    int seen = loads.load();
    while (loads.load() < seen + 2 && !wrong.load())
        std::this_thread::yield();
    done = true;
    receiver.join();
    EXPECT_FALSE(wrong.load());
    EXPECT_TRUE(Settings::overlayFlag());
    EXPECT_EQ(savedFloat("gate", 42), static_cast<float>(saves));
    Settings::setDatabasePath(""); // closed before its directory goes
}

} // namespace
