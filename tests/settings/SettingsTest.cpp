#include "settings/Settings.h"

#include "support/Process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <poll.h>
#include <sqlite3.h>
#include <stdexcept>
#include <string>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// The store is opened once per process, so every test that touches it runs its
// body in a forked child with its own XDG_CONFIG_HOME. This process never opens
// the store itself and holds no SQLite connection while it forks.

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMaxId = std::numeric_limits<std::uint64_t>::max();

// Inside a child: prints the failed condition and ends the child with status 1.
#define CHILD_CHECK(cond)                                                                          \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::printf("check failed at line %d: %s\n", __LINE__, #cond);                         \
            std::fflush(stdout);                                                                   \
            _exit(1);                                                                              \
        }                                                                                          \
    } while (0)

// A forked child that runs `body` with XDG_CONFIG_HOME set to `configHome`
// (left alone when empty) and exits with its result. Its standard output is
// collected through a pipe.
class Forked {
public:
    Forked(const std::string& configHome, const std::function<int()>& body) {
        int p[2];
        if (pipe(p) != 0)
            throw std::runtime_error("pipe failed");
        std::fflush(stdout); // the child must not repeat our buffered output
        pid_ = fork();
        if (pid_ == 0) {
            dup2(p[1], 1);
            close(p[0]);
            close(p[1]);
            if (!configHome.empty())
                setenv("XDG_CONFIG_HOME", configHome.c_str(), 1);
            int rc = body();
            std::fflush(stdout);
            _exit(rc);
        }
        close(p[1]);
        fd_ = p[0];
    }
    ~Forked() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            int raw;
            waitpid(pid_, &raw, 0);
        }
        if (fd_ >= 0)
            close(fd_);
    }
    Forked(const Forked&) = delete;
    Forked& operator=(const Forked&) = delete;

    // Polls the output until it contains `text`; false at the deadline or the
    // child's end without it.
    bool waitFor(const std::string& text, std::chrono::milliseconds timeout = 60s) {
        auto deadline = Clock::now() + timeout;
        while (output_.find(text) == std::string::npos) {
            if (Clock::now() > deadline || !pump())
                return output_.find(text) != std::string::npos;
        }
        return true;
    }

    // Waits for the end (killing the child after a minute) and returns the
    // exit status, or 128 + the signal number.
    int finish() {
        auto deadline = Clock::now() + 60s;
        while (pump()) {
            if (Clock::now() > deadline) {
                kill(pid_, SIGKILL);
                break;
            }
        }
        int raw = 0;
        waitpid(pid_, &raw, 0);
        reaped_ = true;
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : -1;
    }

    const std::string& output() const { return output_; }

private:
    // Reads what is there within 100 ms; false once the pipe is closed.
    bool pump() {
        pollfd pfd{fd_, POLLIN, 0};
        int n = poll(&pfd, 1, 100);
        if (n <= 0)
            return n == 0 || errno == EINTR;
        char buf[4096];
        ssize_t got = read(fd_, buf, sizeof buf);
        if (got <= 0)
            return got < 0 && errno == EINTR;
        output_.append(buf, static_cast<std::size_t>(got));
        return true;
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    bool reaped_ = false;
    std::string output_;
};

// Runs `body` in a child and expects it to succeed without printing anything.
void expectQuietChild(const std::string& configHome, const std::function<int()>& body) {
    Forked child(configHome, body);
    int status = child.finish();
    EXPECT_EQ(status, 0) << child.output();
    EXPECT_EQ(child.output(), "");
}

std::string dbPathIn(const std::string& configHome) {
    return configHome + "/tunvoy/org.tunvoy.receiver.settings.sqlite3";
}

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Direct access to the database file, bypassing the store.
class Db {
public:
    explicit Db(const std::string& path) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK)
            throw std::runtime_error("cannot open " + path);
        sqlite3_busy_timeout(db_, 5000);
    }
    ~Db() { sqlite3_close(db_); }
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    void exec(const std::string& sql) {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            std::string msg = err ? err : "?";
            sqlite3_free(err);
            throw std::runtime_error(sql + ": " + msg);
        }
    }
    // The first column of the first row as text; "" when there is none.
    std::string text(const std::string& sql) {
        sqlite3_stmt* stmt = nullptr;
        std::string out;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0))
            out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        sqlite3_finalize(stmt);
        return out;
    }
    // SQLite's type name of the value under `key`.
    std::string typeOf(const std::string& key) {
        return text("SELECT typeof(value) FROM settings WHERE key = '" + key + "'");
    }
    // The value under `key` as a double.
    double real(const std::string& key) {
        sqlite3_stmt* stmt = nullptr;
        double v = -1234.5;
        sqlite3_prepare_v2(db_, "SELECT value FROM settings WHERE key = ?1", -1, &stmt, nullptr);
        sqlite3_bind_text(stmt, 1, key.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(stmt) == SQLITE_ROW)
            v = sqlite3_column_double(stmt, 0);
        sqlite3_finalize(stmt);
        return v;
    }

private:
    sqlite3* db_ = nullptr;
};

// The six voice words of one phone as a reader of the store sees them: each
// starts at its default and takes the value saved under its word.
struct Cells {
    float volumeDb = 6.0f, gateDb = -50.0f, level = 0.6f, gateOn = 1.0f, lowCut = 1.0f,
          reverb = 20.0f;
    bool operator==(const Cells&) const = default;
};

void load(Cells& c, std::uint64_t id) {
    const std::pair<const char*, float*> words[] = {{"volume", &c.volumeDb}, {"gate", &c.gateDb},
                                                    {"level", &c.level},     {"gateOn", &c.gateOn},
                                                    {"lowCut", &c.lowCut},   {"reverb", &c.reverb}};
    for (const auto& [word, cell] : words)
        if (auto v = Settings::savedFloat(word, id))
            *cell = *v;
}

bool sameBits(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

TEST(SettingsKeys, HexIsLowercaseWithoutPrefixOrLeadingZeros) {
    struct Case {
        std::uint64_t id;
        const char* hex;
    } cases[] = {{255, "ff"}, {4096, "1000"}, {kMaxId, "ffffffffffffffff"}, {1, "1"},
                 {0xABCDEF0123ull, "abcdef0123"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        EXPECT_EQ(Settings::paramKey(c.id, "volume"), std::string("dev.") + c.hex + ".volume");
        EXPECT_EQ(Settings::paramKey(c.id, "gateOn"), std::string("dev.") + c.hex + ".gateOn");
        EXPECT_EQ(Settings::nickKey(c.id), std::string("nick.") + c.hex);
    }
}

TEST(SettingsPath, ConfigHomeFromEnvironment) {
    expectQuietChild("", [] {
        const std::string file = "/tunvoy/org.tunvoy.receiver.settings.sqlite3";
        setenv("HOME", "/home/singer", 1);
        setenv("XDG_CONFIG_HOME", "/cfg", 1);
        CHILD_CHECK(Settings::databasePath() == "/cfg" + file);
        setenv("XDG_CONFIG_HOME", "", 1);
        CHILD_CHECK(Settings::databasePath() == "/home/singer/.config" + file);
        unsetenv("XDG_CONFIG_HOME");
        CHILD_CHECK(Settings::databasePath() == "/home/singer/.config" + file);
        // A relative path is not a valid XDG_CONFIG_HOME: ignored.
        for (const char* relative : {"cfg", "./cfg", "~/cfg"}) {
            setenv("XDG_CONFIG_HOME", relative, 1);
            CHILD_CHECK(Settings::databasePath() == "/home/singer/.config" + file);
        }
        return 0;
    });
}

// Nothing is created before the first use; then the missing directories and
// the database appear, with one row per key in the agreed types.
TEST(SettingsStore, FileLayoutAndValueTypes) {
    testsupport::TempDir tmp;
    const std::string home = tmp.file("not/yet/there");
    expectQuietChild(home, [&] {
        CHILD_CHECK(Settings::paramKey(255, "volume") == "dev.ff.volume");
        CHILD_CHECK(!std::filesystem::exists(home));
        Settings::save(255, "volume", 9.0f);
        Settings::save(255, "gateOn", 0.0f);
        Settings::setNickname(4096, "Anna");
        Settings::setOverlayFlag(false);
        return 0;
    });
    Db db(dbPathIn(home));
    EXPECT_EQ(db.text("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(db.text("SELECT count(*) FROM settings"), "4");
    EXPECT_EQ(db.typeOf("dev.ff.volume"), "real");
    EXPECT_EQ(db.real("dev.ff.volume"), 9.0);
    EXPECT_EQ(db.typeOf("dev.ff.gateOn"), "real");
    EXPECT_EQ(db.real("dev.ff.gateOn"), 0.0);
    EXPECT_EQ(db.typeOf("nick.1000"), "text");
    EXPECT_EQ(db.text("SELECT value FROM settings WHERE key = 'nick.1000'"), "Anna");
    EXPECT_EQ(db.typeOf("overlay"), "integer");
    EXPECT_EQ(db.text("SELECT value FROM settings WHERE key = 'overlay'"), "0");
}

// An empty XDG_CONFIG_HOME counts as unset: the store lives under ~/.config.
TEST(SettingsStore, EmptyConfigHomeUsesHome) {
    testsupport::TempDir tmp;
    expectQuietChild("", [&] {
        setenv("XDG_CONFIG_HOME", "", 1);
        setenv("HOME", tmp.path().c_str(), 1);
        Settings::save(1, "level", 0.25f);
        return 0;
    });
    Db db(dbPathIn(tmp.file(".config")));
    EXPECT_EQ(db.real("dev.1.level"), 0.25);
}

TEST(SettingsStore, LoadCopiesSavedWordsAndLeavesTheRest) {
    testsupport::TempDir tmp;
    expectQuietChild(tmp.path(), [] {
        Cells p;
        const Cells defaults = p;
        load(p, 255);
        CHILD_CHECK(p == defaults); // nothing saved: untouched

        // A saved gateOn of 0.0 turns the gate off; unsaved words keep what the
        // cell held, here the previous phone's values.
        const Cells previous{1.5f, -40.0f, 0.3f, 1.0f, 0.0f, 55.0f};
        p = previous;
        Settings::save(255, "gateOn", 0.0f);
        Settings::save(255, "reverb", 12.5f);
        load(p, 255);
        CHILD_CHECK((p == Cells{1.5f, -40.0f, 0.3f, 0.0f, 0.0f, 12.5f}));

        // Every word lands in its own cell.
        Settings::save(7, "volume", 1.0f);
        Settings::save(7, "gate", 2.0f);
        Settings::save(7, "level", 3.0f);
        Settings::save(7, "gateOn", 4.0f);
        Settings::save(7, "lowCut", 5.0f);
        Settings::save(7, "reverb", 6.0f);
        load(p, 7);
        CHILD_CHECK((p == Cells{1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f}));

        // A later save replaces the earlier one; other phones are unaffected.
        Settings::save(7, "gate", -60.0f);
        CHILD_CHECK(Settings::savedFloat("gate", 7) == -60.0f);
        CHILD_CHECK(Settings::savedFloat("gate", 255) == std::nullopt);
        CHILD_CHECK(Settings::savedFloat("volume", 255) == std::nullopt);
        return 0;
    });
}

// Values come back bit for bit, in the same run and in the next one, and the
// file holds the float widened to double.
TEST(SettingsStore, ValuesAreStoredExactly) {
    static const float values[] = {0.1f,
                                   -0.0f,
                                   -50.0f,
                                   123456.789f,
                                   std::numeric_limits<float>::denorm_min(),
                                   std::numeric_limits<float>::max(),
                                   std::numeric_limits<float>::infinity(),
                                   -std::numeric_limits<float>::infinity()};
    testsupport::TempDir tmp;
    expectQuietChild(tmp.path(), [] {
        for (std::uint64_t i = 0; i < std::size(values); ++i) {
            Settings::save(i + 1, "volume", values[i]);
            auto v = Settings::savedFloat("volume", i + 1);
            CHILD_CHECK(v && sameBits(*v, values[i]));
        }
        return 0;
    });
    expectQuietChild(tmp.path(), [] {
        for (std::uint64_t i = 0; i < std::size(values); ++i) {
            auto v = Settings::savedFloat("volume", i + 1);
            CHILD_CHECK(v && sameBits(*v, values[i]));
        }
        return 0;
    });
    Db db(dbPathIn(tmp.path()));
    EXPECT_EQ(db.real("dev.1.volume"), static_cast<double>(0.1f));
    EXPECT_EQ(db.real("dev.4.volume"), static_cast<double>(123456.789f));
}

// SQLite cannot hold a NaN REAL (it would become NULL): a NaN is refused
// with one line, and the value saved before stays.
TEST(SettingsStore, NanIsReportedAndNotSaved) {
    testsupport::TempDir tmp;
    Forked child(tmp.path(), [] {
        Settings::save(3, "gate", -30.0f);
        Settings::save(3, "gate", std::numeric_limits<float>::quiet_NaN());
        CHILD_CHECK(Settings::savedFloat("gate", 3) == -30.0f);
        return 0;
    });
    ASSERT_EQ(child.finish(), 0) << child.output();
    EXPECT_EQ(child.output(),
              "settings: " + dbPathIn(tmp.path()) + ": dev.3.gate: not a number, not saved\n");
    Db db(dbPathIn(tmp.path()));
    EXPECT_EQ(db.typeOf("dev.3.gate"), "real");
    EXPECT_EQ(db.real("dev.3.gate"), -30.0);
}

// Values written by some other program: only numbers count under parameter
// keys, only TEXT as a nickname, only INTEGER 0 or 1 as the overlay flag.
TEST(SettingsStore, ForeignValueTypes) {
    testsupport::TempDir tmp;
    {
        Db db(dbPathIn(tmp.path()));
        db.exec("CREATE TABLE settings(key TEXT PRIMARY KEY NOT NULL, value)");
        db.exec("INSERT INTO settings VALUES"
                "('dev.ff.volume', '9'), ('dev.ff.gate', x'00ff'), ('dev.ff.level', NULL),"
                "('dev.ff.lowCut', 0), ('dev.ff.reverb', 42),"
                "('nick.ff', 5), ('nick.1', x'41'), ('overlay', 'false')");
    } // closed before any fork
    expectQuietChild(tmp.path(), [] {
        CHILD_CHECK(Settings::savedFloat("volume", 255) == std::nullopt);
        CHILD_CHECK(Settings::savedFloat("gate", 255) == std::nullopt);
        CHILD_CHECK(Settings::savedFloat("level", 255) == std::nullopt);
        CHILD_CHECK(Settings::savedFloat("reverb", 255) == 42.0f);
        Cells p;
        load(p, 255);
        CHILD_CHECK((p == Cells{6.0f, -50.0f, 0.6f, 1.0f, 0.0f, 42.0f}));
        CHILD_CHECK(Settings::nickname(255) == std::nullopt);
        CHILD_CHECK(Settings::nickname(1) == std::nullopt);
        CHILD_CHECK(Settings::overlayFlag());
        return 0;
    });
    for (const char* overlay : {"2", "-1", "0.0", "1.0", "'0'", "x'00'", "NULL"}) {
        SCOPED_TRACE(overlay);
        {
            Db db(dbPathIn(tmp.path()));
            db.exec(std::string("UPDATE settings SET value = ") + overlay +
                    " WHERE key = 'overlay'");
        }
        expectQuietChild(tmp.path(), [] {
            CHILD_CHECK(Settings::overlayFlag());
            return 0;
        });
    }
}

TEST(SettingsStore, NicknamesIncludingEmpty) {
    testsupport::TempDir tmp;
    const std::string odd = std::string("Zoë \"MC\" 'x'; DROP TABLE settings;--\0tail", 42);
    expectQuietChild(tmp.path(), [&] {
        CHILD_CHECK(Settings::nickname(255) == std::nullopt);
        Settings::setNickname(255, "");
        CHILD_CHECK(Settings::nickname(255) == std::string());
        Settings::setNickname(kMaxId, "first");
        Settings::setNickname(kMaxId, odd);
        CHILD_CHECK(Settings::nickname(kMaxId) == odd);
        CHILD_CHECK(Settings::nickname(254) == std::nullopt);
        return 0;
    });
    expectQuietChild(tmp.path(), [&] {
        CHILD_CHECK(Settings::nickname(255) == std::string());
        CHILD_CHECK(Settings::nickname(kMaxId) == odd);
        return 0;
    });
}

TEST(SettingsStore, OverlayFlagDefaultsToTrueAndPersists) {
    testsupport::TempDir tmp;
    expectQuietChild(tmp.path(), [] {
        CHILD_CHECK(Settings::overlayFlag());
        Settings::setOverlayFlag(false);
        CHILD_CHECK(!Settings::overlayFlag());
        return 0;
    });
    expectQuietChild(tmp.path(), [] {
        CHILD_CHECK(!Settings::overlayFlag());
        Settings::setOverlayFlag(true);
        return 0;
    });
    expectQuietChild(tmp.path(), [] {
        CHILD_CHECK(Settings::overlayFlag());
        return 0;
    });
}

// A process killed right after saving, with no chance to clean up, leaves
// every value in place for the next run.
TEST(SettingsStore, SurvivesSigkillRightAfterSaving) {
    testsupport::TempDir tmp;
    {
        Forked child(tmp.path(), [] {
            Settings::save(0xbeef, "volume", 9.5f);
            Settings::save(0xbeef, "gateOn", 0.0f);
            Settings::setNickname(0xbeef, "Kim");
            Settings::setOverlayFlag(false);
            raise(SIGKILL);
            return 3;
        });
        ASSERT_EQ(child.finish(), 128 + SIGKILL) << child.output();
    }
    expectQuietChild(tmp.path(), [] {
        CHILD_CHECK(Settings::savedFloat("volume", 0xbeef) == 9.5f);
        CHILD_CHECK(Settings::savedFloat("gateOn", 0xbeef) == 0.0f);
        CHILD_CHECK(Settings::nickname(0xbeef) == "Kim");
        CHILD_CHECK(!Settings::overlayFlag());
        return 0;
    });
}

// Two processes writing the same database at once (one shared key, one key of
// their own each) both succeed, and the file stays consistent.
TEST(SettingsStore, TwoProcessesWriteAtOnce) {
    testsupport::TempDir tmp;
    constexpr int kSaves = 300;
    auto writer = [](std::uint64_t id) {
        return [id] {
            for (int i = 1; i <= kSaves; ++i) {
                Settings::save(id, "level", static_cast<float>(i));
                Settings::save(1, "reverb", static_cast<float>(id));
                Settings::setNickname(id, "n" + std::to_string(i));
            }
            return 0;
        };
    };
    {
        Forked a(tmp.path(), writer(10));
        Forked b(tmp.path(), writer(11));
        EXPECT_EQ(a.finish(), 0) << a.output();
        EXPECT_EQ(b.finish(), 0) << b.output();
        EXPECT_EQ(a.output(), "");
        EXPECT_EQ(b.output(), "");
    }
    expectQuietChild(tmp.path(), [] {
        for (std::uint64_t id : {10, 11}) {
            CHILD_CHECK(Settings::savedFloat("level", id) == static_cast<float>(kSaves));
            CHILD_CHECK(Settings::nickname(id) == "n" + std::to_string(kSaves));
        }
        auto shared = Settings::savedFloat("reverb", 1);
        CHILD_CHECK(shared == 10.0f || shared == 11.0f);
        return 0;
    });
    Db db(dbPathIn(tmp.path()));
    EXPECT_EQ(db.text("PRAGMA integrity_check"), "ok");
}

// What a child prints and checks when the database cannot be used: values
// keep working in memory for the rest of the run.
int useStoreInMemory() {
    CHILD_CHECK(Settings::overlayFlag());
    CHILD_CHECK(Settings::savedFloat("volume", 255) == std::nullopt);
    Settings::save(255, "volume", 9.0f);
    Settings::save(255, "gateOn", 0.0f);
    Settings::save(255, "volume", 3.5f);
    Settings::setNickname(255, "");
    Settings::setOverlayFlag(false);
    CHILD_CHECK(Settings::savedFloat("volume", 255) == 3.5f);
    CHILD_CHECK(Settings::nickname(255) == std::string());
    CHILD_CHECK(Settings::nickname(256) == std::nullopt);
    CHILD_CHECK(!Settings::overlayFlag());
    Cells p;
    load(p, 255);
    CHILD_CHECK((p == Cells{3.5f, -50.0f, 0.6f, 0.0f, 1.0f, 20.0f}));
    return 0;
}

// Expects exactly one line "settings: <path>: <reason>" and returns the reason.
std::string reasonOf(const std::string& output, const std::string& path) {
    const std::string prefix = "settings: " + path + ": ";
    EXPECT_EQ(output.rfind(prefix, 0), 0u) << output;
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
    EXPECT_EQ(output.back(), '\n') << output;
    if (output.size() <= prefix.size() + 1)
        return {};
    return output.substr(prefix.size(), output.size() - prefix.size() - 1);
}

// The bytes of a real settings database whose third page is overwritten.
std::string corruptDatabase() {
    testsupport::TempDir tmp;
    {
        Db db(tmp.file("db"));
        db.exec("CREATE TABLE settings(key TEXT PRIMARY KEY NOT NULL, value)");
        db.exec("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 300) "
                "INSERT INTO settings SELECT 'dev.' || x || '.volume', x * 1.5 FROM n");
    }
    std::string bytes = fileBytes(tmp.file("db"));
    const std::size_t page = 4096;
    if (bytes.size() < 4 * page)
        throw std::runtime_error("database smaller than expected");
    for (std::size_t i = 0; i < 160; i += 4)
        bytes.replace(2 * page + i, 4, "\x0d\xff\xff\x00", 4);
    return bytes;
}

TEST(SettingsUnusable, RunsInMemoryAndLeavesTheFileAlone) {
    const std::string garbage(4096, 'g');
    const std::string fakeHeader = std::string("SQLite format 3\0", 16) + std::string(4080, '\x5a');
    struct Case {
        const char* name;
        const char* blocker;  // path below the config home that is in the way
        bool directory;       // the blocker is a directory instead of a file
        std::string contents; // of the blocking file
        const char* reason;   // expected start of the reason
    } cases[] = {
        {"config dir is a file", "tunvoy", false, "not a dir", ""},
        {"database is a directory", "tunvoy/org.tunvoy.receiver.settings.sqlite3", true, "", ""},
        {"not a database", "tunvoy/org.tunvoy.receiver.settings.sqlite3", false, garbage,
         "file is not a database"},
        {"broken header", "tunvoy/org.tunvoy.receiver.settings.sqlite3", false, fakeHeader, ""},
        {"corrupt page", "tunvoy/org.tunvoy.receiver.settings.sqlite3", false, corruptDatabase(),
         "database is corrupt: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir tmp;
        const std::string blocker = tmp.file(c.blocker);
        std::filesystem::create_directories(std::filesystem::path(blocker).parent_path());
        if (c.directory) {
            std::filesystem::create_directory(blocker);
        } else {
            std::ofstream(blocker, std::ios::binary) << c.contents;
        }
        Forked child(tmp.path(), useStoreInMemory);
        ASSERT_EQ(child.finish(), 0) << child.output();
        std::string reason = reasonOf(child.output(), dbPathIn(tmp.path()));
        EXPECT_FALSE(reason.empty());
        EXPECT_EQ(reason.rfind(c.reason, 0), 0u) << reason;
        if (!c.directory) {
            EXPECT_TRUE(fileBytes(blocker) == c.contents) << "the file was changed";
            EXPECT_FALSE(std::filesystem::exists(blocker + "-wal"));
            EXPECT_FALSE(std::filesystem::exists(blocker + "-shm"));
            EXPECT_FALSE(std::filesystem::exists(blocker + "-journal"));
        }
    }
}

// Another process holds the write lock: reads go on, a save waits out the
// busy time-out once and then stays pending (later saves do not wait), and
// every pending save reaches the database once the lock is gone, together
// with the saves made after it. Nothing is printed and the run never
// switches to memory.
TEST(SettingsBusy, SavesDuringALockAreWrittenOnceItIsGone) {
    testsupport::TempDir tmp;
    const std::string path = dbPathIn(tmp.path());
    expectQuietChild(tmp.path(), [] {
        Settings::save(5, "volume", 7.0f);
        Settings::setNickname(5, "Lee");
        return 0;
    });
    auto holder = std::make_unique<Forked>("", [&] {
        Db db(path);
        db.exec("BEGIN IMMEDIATE");
        std::printf("locked\n");
        std::fflush(stdout);
        pause();
        return 0;
    });
    ASSERT_TRUE(holder->waitFor("locked")) << holder->output();
    Forked child(tmp.path(), [&] {
        CHILD_CHECK(Settings::savedFloat("volume", 5) == 7.0f); // readers are not blocked
        for (int i = 0; i < 20; ++i)
            Settings::save(5, "level", static_cast<float>(i)); // pending
        Settings::save(5, "gate", -33.0f);
        Settings::setNickname(5, "Lou");
        CHILD_CHECK(Settings::savedFloat("level", 5) == 19.0f);
        CHILD_CHECK(Settings::savedFloat("gate", 5) == -33.0f);
        CHILD_CHECK(Settings::nickname(5) == "Lou");
        std::printf("saved\n");
        std::fflush(stdout);
        // The parent ends the holder now; the flush that the main thread
        // runs once a second writes the pending saves.
        Db db(path);
        const auto deadline = Clock::now() + 30s;
        while (db.text("SELECT value FROM settings WHERE key = 'nick.5'") != "Lou") {
            CHILD_CHECK(Clock::now() < deadline);
            Settings::flush();
            std::this_thread::sleep_for(10ms);
        }
        Settings::save(5, "reverb", 42.0f); // after the lock: straight in
        return 0;
    });
    ASSERT_TRUE(child.waitFor("saved\n")) << child.output();
    holder.reset(); // killed: its transaction rolls back
    ASSERT_EQ(child.finish(), 0) << child.output();
    EXPECT_EQ(child.output(), "saved\n");
    Db db(path);
    EXPECT_EQ(db.real("dev.5.volume"), 7.0);
    EXPECT_EQ(db.real("dev.5.level"), 19.0);
    EXPECT_EQ(db.real("dev.5.gate"), -33.0);
    EXPECT_EQ(db.real("dev.5.reverb"), 42.0);
    EXPECT_EQ(db.text("SELECT value FROM settings WHERE key = 'nick.5'"), "Lou");
}

// The receiver thread's read while another process holds the write lock and
// a main-thread save waits out the busy time-out: the read never waits
// behind the save (nor for the lock), and still finds the saved values. The
// longest of these reads is printed as a figure.
TEST(SettingsBusy, BriefReadNeverWaitsBehindABlockedSave) {
    testsupport::TempDir tmp;
    const std::string path = dbPathIn(tmp.path());
    expectQuietChild(tmp.path(), [] {
        Settings::save(9, "volume", 4.0f);
        Settings::save(9, "reverb", 0.0f);
        return 0;
    });
    auto holder = std::make_unique<Forked>("", [&] {
        Db db(path);
        db.exec("BEGIN IMMEDIATE");
        std::printf("locked\n");
        std::fflush(stdout);
        pause();
        return 0;
    });
    ASSERT_TRUE(holder->waitFor("locked")) << holder->output();
    Forked child(tmp.path(), [&] {
        const std::vector<std::string> words{"volume", "gate", "reverb"};
        const std::vector<std::optional<float>> expected{4.0f, std::nullopt, 0.0f};
        CHILD_CHECK(Settings::savedFloatsBriefly(9, words, 2ms) == expected); // opens the store
        std::atomic<bool> saving{true};
        std::thread main([&] {
            Settings::save(9, "level", 0.5f); // waits out the busy time-out
            saving = false;
        });
        double worstMs = 0.0;
        int reads = 0, found = 0;
        while (saving) {
            const auto start = Clock::now();
            auto got = Settings::savedFloatsBriefly(9, words, 2ms);
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            worstMs = std::max(worstMs, ms);
            ++reads;
            if (got) {
                CHILD_CHECK(*got == expected);
                ++found;
            }
            std::this_thread::sleep_for(1ms);
        }
        main.join();
        std::printf("worst %.3f ms of %d reads, %d with values\n", worstMs, reads, found);
        CHILD_CHECK(found > 0);
        return 0;
    });
    ASSERT_EQ(child.finish(), 0) << child.output();
    holder.reset();
    const std::string out = child.output();
    const std::size_t at = out.find("worst ");
    ASSERT_NE(at, std::string::npos) << out;
    const double worstMs = std::stod(out.substr(at + 6));
    std::printf("brief settings read beside a blocked save: %s", out.substr(at).c_str());
    RecordProperty("worst_brief_read_ms", std::to_string(worstMs));
    // Far below the 5 s that the save waits: the read never waited for it.
    EXPECT_LT(worstMs, 250.0);
}

// A configuration directory that exists but cannot be written (a read-only
// file system here) is reported with the system's reason.
TEST(SettingsUnusable, UnwritableDirectoryNamesTheCause) {
    testsupport::TempDir tmp;
    const std::string home = tmp.file("ro");
    std::filesystem::create_directories(home);
    Forked child("", [&] {
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", home.c_str(), "tmpfs", 0, nullptr) != 0) {
            std::printf("skip: no private mount namespace\n");
            return 0;
        }
        std::filesystem::create_directories(home + "/tunvoy");
        CHILD_CHECK(mount("tmpfs", home.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0);
        setenv("XDG_CONFIG_HOME", home.c_str(), 1);
        return useStoreInMemory();
    });
    ASSERT_EQ(child.finish(), 0) << child.output();
    if (child.output().rfind("skip: ", 0) == 0)
        GTEST_SKIP() << child.output();
    EXPECT_EQ(reasonOf(child.output(), dbPathIn(home)), "Read-only file system");
}
} // namespace
