#include "settings/Settings.h"

#include "support/Process.h"
#include "support/SavedFloat.h"
#include "support/WalIndexLock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <poll.h>
#include <sched.h>
#include <sqlite3.h>
#include <stdexcept>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Each case gives the store a database file of its own in a fresh directory
// (setDatabasePath) and uses it in this process. A child process is forked
// only where the case is about processes (a kill, two writers, another
// process holding the lock), about a private mount namespace, or about the
// environment the default path comes from. No SQLite connection is open in
// this process while it forks.

namespace {

using testsupport::savedFloat;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t maxId = std::numeric_limits<std::uint64_t>::max();

// Closes the store; a later use without a new path would run in memory.
void closeStore() {
    Settings::setDatabasePath("");
}

// Inside a child: prints the failed condition and ends the child with status 1.
#define CHILD_CHECK(cond)                                                                          \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::printf("check failed at line %d: %s\n", __LINE__, #cond);                         \
            std::fflush(stdout);                                                                   \
            _exit(1);                                                                              \
        }                                                                                          \
    } while (0)

// A forked child that runs `body` and exits with its result. The store is
// closed first, so that the child inherits no open connection. Its standard
// output is collected through a pipe.
class Forked {
  public:
    explicit Forked(const std::function<int()>& body) {
        closeStore();
        int p[2];
        if (pipe(p) != 0)
            throw std::runtime_error("pipe failed");
        std::fflush(stdout); // the child must not repeat our buffered output
        pid = fork();
        if (pid == 0) {
            dup2(p[1], 1);
            close(p[0]);
            close(p[1]);
            int rc = body();
            std::fflush(stdout);
            _exit(rc);
        }
        close(p[1]);
        fd = p[0];
    }
    ~Forked() {
        if (pid > 0 && !reaped) {
            kill(pid, SIGKILL);
            int raw;
            waitpid(pid, &raw, 0);
        }
        if (fd >= 0)
            close(fd);
    }
    Forked(const Forked&) = delete;
    Forked& operator=(const Forked&) = delete;

    // Polls the output until it contains `text`; false at the deadline or the
    // child's end without it.
    bool waitFor(const std::string& text, std::chrono::milliseconds timeout = 60s) {
        auto deadline = Clock::now() + timeout;
        while (collected.find(text) == std::string::npos) {
            if (Clock::now() > deadline || !pump())
                return collected.find(text) != std::string::npos;
        }
        return true;
    }

    // Waits for the end (killing the child after a minute) and returns the
    // exit status, or 128 + the signal number.
    int finish() {
        auto deadline = Clock::now() + 60s;
        while (pump()) {
            if (Clock::now() > deadline) {
                kill(pid, SIGKILL);
                break;
            }
        }
        int raw = 0;
        waitpid(pid, &raw, 0);
        reaped = true;
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : -1;
    }

    const std::string& output() const { return collected; }

  private:
    // Reads what is there within 100 ms; false once the pipe is closed.
    bool pump() {
        pollfd pfd{fd, POLLIN, 0};
        int n = poll(&pfd, 1, 100);
        if (n <= 0)
            return n == 0 || errno == EINTR;
        char buf[4096];
        ssize_t got = read(fd, buf, sizeof buf);
        if (got <= 0)
            return got < 0 && errno == EINTR;
        collected.append(buf, static_cast<std::size_t>(got));
        return true;
    }

    pid_t pid = -1;
    int fd = -1;
    bool reaped = false;
    std::string collected;
};

// Runs `body` in a child and expects it to succeed without printing anything.
void expectQuietChild(const std::function<int()>& body) {
    Forked child(body);
    int status = child.finish();
    EXPECT_EQ(status, 0) << child.output();
    EXPECT_EQ(child.output(), "");
}

std::string fileBytes(const std::string& path);

// Collects what this process writes to standard output (the store's lines)
// until finish(). What nobody took with finish() is printed at the end.
class CapturedStdout {
  public:
    CapturedStdout() : file(dir.file("stdout")) {
        std::fflush(stdout);
        saved = dup(1);
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (saved < 0 || fd < 0 || dup2(fd, 1) < 0)
            throw std::runtime_error("cannot capture standard output");
        close(fd);
    }
    ~CapturedStdout() {
        if (saved >= 0) {
            std::string text = finish();
            std::fwrite(text.data(), 1, text.size(), stdout);
        }
    }
    CapturedStdout(const CapturedStdout&) = delete;
    CapturedStdout& operator=(const CapturedStdout&) = delete;

    // Ends the capture and returns what was written.
    std::string finish() {
        if (saved >= 0) {
            std::fflush(stdout);
            dup2(saved, 1);
            close(saved);
            saved = -1;
        }
        return fileBytes(file);
    }

  private:
    testsupport::TempDir dir;
    std::string file;
    int saved = -1;
};

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Direct access to the database file, bypassing the store.
class Db {
  public:
    explicit Db(const std::string& path) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        if (sqlite3_open(path.c_str(), &db) != SQLITE_OK)
            throw std::runtime_error("cannot open " + path);
        sqlite3_busy_timeout(db, 5000);
    }
    ~Db() { sqlite3_close(db); }
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    void exec(const std::string& sql) {
        char* err = nullptr;
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            std::string msg = err ? err : "?";
            sqlite3_free(err);
            throw std::runtime_error(sql + ": " + msg);
        }
    }
    // The first column of the first row as text; "" when there is none.
    std::string text(const std::string& sql) {
        sqlite3_stmt* stmt = nullptr;
        std::string out;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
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
        sqlite3_prepare_v2(db, "SELECT value FROM settings WHERE key = ?1", -1, &stmt, nullptr);
        sqlite3_bind_text(stmt, 1, key.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(stmt) == SQLITE_ROW)
            v = sqlite3_column_double(stmt, 0);
        sqlite3_finalize(stmt);
        return v;
    }

  private:
    sqlite3* db = nullptr;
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
        if (auto v = savedFloat(word, id))
            *cell = *v;
}

bool sameBits(float a, float b) {
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

TEST(SettingsKeys, HexIsLowercaseWithoutPrefixOrLeadingZeros) {
    struct Case {
        std::uint64_t id;
        const char* hex;
    } cases[] = {{255, "ff"},
                 {4096, "1000"},
                 {maxId, "ffffffffffffffff"},
                 {1, "1"},
                 {0xABCDEF0123ull, "abcdef0123"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        EXPECT_EQ(Settings::paramKey(c.id, "volume"), std::string("dev.") + c.hex + ".volume");
        EXPECT_EQ(Settings::paramKey(c.id, "gateOn"), std::string("dev.") + c.hex + ".gateOn");
        EXPECT_EQ(Settings::nickKey(c.id), std::string("nick.") + c.hex);
    }
}

// One case of the store: its database file of its own in a fresh
// directory, closed again before the directory goes.
class StoreCase : public testing::Test {
  protected:
    void SetUp() override { Settings::setDatabasePath(path); }
    void TearDown() override { closeStore(); }

    testsupport::TempDir tmp;
    const std::string path = tmp.file("settings.sqlite3");
};
class SettingsStore : public StoreCase {};
class SettingsBusy : public StoreCase {};
class SettingsUnusable : public StoreCase {};

// The environment decides the default path: forked, so that this process's
// own environment stays as it is.
TEST(SettingsPath, ConfigHomeFromEnvironment) {
    expectQuietChild([] {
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
TEST_F(SettingsStore, FileLayoutAndValueTypes) {
    const std::string home = tmp.file("not/yet/there");
    const std::string file = home + "/tunvoy/org.tunvoy.receiver.settings.sqlite3";
    Settings::setDatabasePath(file);
    CapturedStdout out;
    EXPECT_EQ(Settings::paramKey(255, "volume"), "dev.ff.volume");
    EXPECT_FALSE(std::filesystem::exists(home));
    Settings::save(255, "volume", 9.0f);
    Settings::save(255, "gateOn", 0.0f);
    Settings::setNickname(4096, "Anna");
    Settings::setOverlayFlag(false);
    EXPECT_TRUE(Settings::sync(10s));
    EXPECT_EQ(out.finish(), "");
    Db db(file);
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

// An empty XDG_CONFIG_HOME counts as unset: the store that the program opens
// at the default path (as its start does) lives under ~/.config. Forked for
// the environment.
TEST_F(SettingsStore, EmptyConfigHomeUsesHome) {
    expectQuietChild([&] {
        setenv("XDG_CONFIG_HOME", "", 1);
        setenv("HOME", tmp.path().c_str(), 1);
        Settings::setDatabasePath(Settings::databasePath());
        CHILD_CHECK(std::filesystem::is_empty(tmp.path()));
        Settings::save(1, "level", 0.25f);
        CHILD_CHECK(Settings::sync(10s));
        return 0;
    });
    Db db(tmp.file(".config/tunvoy/org.tunvoy.receiver.settings.sqlite3"));
    EXPECT_EQ(db.real("dev.1.level"), 0.25);
}

TEST_F(SettingsStore, LoadCopiesSavedWordsAndLeavesTheRest) {
    CapturedStdout out;
    Cells p;
    const Cells defaults = p;
    load(p, 255);
    EXPECT_EQ(p, defaults); // nothing saved: untouched

    // A saved gateOn of 0.0 turns the gate off; unsaved words keep what the
    // cell held, here the previous phone's values.
    const Cells previous{1.5f, -40.0f, 0.3f, 1.0f, 0.0f, 55.0f};
    p = previous;
    Settings::save(255, "gateOn", 0.0f);
    Settings::save(255, "reverb", 12.5f);
    load(p, 255);
    EXPECT_EQ(p, (Cells{1.5f, -40.0f, 0.3f, 0.0f, 0.0f, 12.5f}));

    // Every word lands in its own cell.
    Settings::save(7, "volume", 1.0f);
    Settings::save(7, "gate", 2.0f);
    Settings::save(7, "level", 3.0f);
    Settings::save(7, "gateOn", 4.0f);
    Settings::save(7, "lowCut", 5.0f);
    Settings::save(7, "reverb", 6.0f);
    load(p, 7);
    EXPECT_EQ(p, (Cells{1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f}));

    // A later save replaces the earlier one; other phones are unaffected.
    Settings::save(7, "gate", -60.0f);
    EXPECT_EQ(savedFloat("gate", 7), -60.0f);
    EXPECT_EQ(savedFloat("gate", 255), std::nullopt);
    EXPECT_EQ(savedFloat("volume", 255), std::nullopt);
    EXPECT_EQ(out.finish(), "");
}

// Values come back bit for bit, in the same run and in the next one (the
// store closed and opened again), and the file holds the float widened to
// double.
TEST_F(SettingsStore, ValuesAreStoredExactly) {
    static const float values[] = {0.1f,
                                   -0.0f,
                                   -50.0f,
                                   123456.789f,
                                   std::numeric_limits<float>::denorm_min(),
                                   std::numeric_limits<float>::max(),
                                   std::numeric_limits<float>::infinity(),
                                   -std::numeric_limits<float>::infinity()};
    CapturedStdout out;
    for (std::uint64_t i = 0; i < std::size(values); ++i) {
        SCOPED_TRACE(i);
        Settings::save(i + 1, "volume", values[i]);
        auto v = savedFloat("volume", i + 1);
        EXPECT_TRUE(v && sameBits(*v, values[i]));
    }
    Settings::setDatabasePath(path);
    for (std::uint64_t i = 0; i < std::size(values); ++i) {
        SCOPED_TRACE(i);
        auto v = savedFloat("volume", i + 1);
        EXPECT_TRUE(v && sameBits(*v, values[i]));
    }
    EXPECT_EQ(out.finish(), "");
    Db db(path);
    EXPECT_EQ(db.real("dev.1.volume"), static_cast<double>(0.1f));
    EXPECT_EQ(db.real("dev.4.volume"), static_cast<double>(123456.789f));
}

// SQLite cannot hold a NaN REAL (it would become NULL): a NaN is refused
// with one line, and the value saved before stays.
TEST_F(SettingsStore, NanIsReportedAndNotSaved) {
    CapturedStdout out;
    Settings::save(3, "gate", -30.0f);
    Settings::save(3, "gate", std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(savedFloat("gate", 3), -30.0f);
    EXPECT_TRUE(Settings::sync(10s));
    EXPECT_EQ(out.finish(), "settings: " + path + ": dev.3.gate: not a number, not saved\n");
    Db db(path);
    EXPECT_EQ(db.typeOf("dev.3.gate"), "real");
    EXPECT_EQ(db.real("dev.3.gate"), -30.0);
}

// Values written by some other program: only numbers count under parameter
// keys, only TEXT as a nickname, only INTEGER 0 or 1 as the overlay flag.
TEST_F(SettingsStore, ForeignValueTypes) {
    {
        Db db(path);
        db.exec("CREATE TABLE settings(key TEXT PRIMARY KEY NOT NULL, value)");
        db.exec("INSERT INTO settings VALUES"
                "('dev.ff.volume', '9'), ('dev.ff.gate', x'00ff'), ('dev.ff.level', NULL),"
                "('dev.ff.lowCut', 0), ('dev.ff.reverb', 42),"
                "('nick.ff', 5), ('nick.1', x'41'), ('overlay', 'false')");
    } // closed before the store opens
    {
        CapturedStdout out;
        EXPECT_EQ(savedFloat("volume", 255), std::nullopt);
        EXPECT_EQ(savedFloat("gate", 255), std::nullopt);
        EXPECT_EQ(savedFloat("level", 255), std::nullopt);
        EXPECT_EQ(savedFloat("reverb", 255), 42.0f);
        Cells p;
        load(p, 255);
        EXPECT_EQ(p, (Cells{6.0f, -50.0f, 0.6f, 1.0f, 0.0f, 42.0f}));
        EXPECT_EQ(Settings::nickname(255), std::nullopt);
        EXPECT_EQ(Settings::nickname(1), std::nullopt);
        EXPECT_TRUE(Settings::overlayFlag());
        EXPECT_EQ(out.finish(), "");
    }
    for (const char* overlay : {"2", "-1", "0.0", "1.0", "'0'", "x'00'", "NULL"}) {
        SCOPED_TRACE(overlay);
        Settings::setDatabasePath(path); // closed while the other program writes
        {
            Db db(path);
            db.exec(std::string("UPDATE settings SET value = ") + overlay +
                    " WHERE key = 'overlay'");
        }
        CapturedStdout out;
        EXPECT_TRUE(Settings::overlayFlag());
        EXPECT_EQ(out.finish(), "");
    }
}

TEST_F(SettingsStore, NicknamesIncludingEmpty) {
    const std::string odd = "Zoë \"MC\" 'x'; DROP TABLE settings;-- tail";
    CapturedStdout out;
    EXPECT_EQ(Settings::nickname(255), std::nullopt);
    Settings::setNickname(255, "");
    EXPECT_EQ(Settings::nickname(255), std::string());
    Settings::setNickname(maxId, "first");
    Settings::setNickname(maxId, odd);
    EXPECT_EQ(Settings::nickname(maxId), odd);
    EXPECT_EQ(Settings::nickname(254), std::nullopt);

    Settings::setDatabasePath(path); // the next run
    EXPECT_EQ(Settings::nickname(255), std::string());
    EXPECT_EQ(Settings::nickname(maxId), odd);
    EXPECT_EQ(out.finish(), "");
}

// The switches that are on until switched off: the overlay and the join
// code on it. Each keeps its own value.
TEST_F(SettingsStore, FlagsOnByDefaultPersist) {
    struct Flag {
        const char* name;
        bool (*get)();
        void (*set)(bool);
    };
    const Flag flags[] = {{"overlay", Settings::overlayFlag, Settings::setOverlayFlag},
                          {"joinCode", Settings::joinCodeFlag, Settings::setJoinCodeFlag}};
    CapturedStdout out;
    for (const Flag& flag : flags) {
        SCOPED_TRACE(flag.name);
        Settings::setDatabasePath(path);
        EXPECT_TRUE(flag.get());
        flag.set(false);
        EXPECT_FALSE(flag.get());

        Settings::setDatabasePath(path); // the next run
        EXPECT_FALSE(flag.get());
        for (const Flag& other : flags) {
            if (&other != &flag) {
                EXPECT_TRUE(other.get()) << other.name;
            }
        }
        flag.set(true);

        Settings::setDatabasePath(path); // and the one after
        EXPECT_TRUE(flag.get());
    }
    EXPECT_EQ(out.finish(), "");
}

// A process killed with no chance to clean up, once its saves are written
// (the settings thread writes them within milliseconds; sync() waits for
// that), leaves every value in place for the next run.
TEST_F(SettingsStore, SurvivesSigkillOnceWritten) {
    {
        Forked child([&] {
            Settings::setDatabasePath(path);
            Settings::save(0xbeef, "volume", 9.5f);
            Settings::save(0xbeef, "gateOn", 0.0f);
            Settings::setNickname(0xbeef, "Kim");
            Settings::setOverlayFlag(false);
            CHILD_CHECK(Settings::sync(10s));
            raise(SIGKILL);
            return 3;
        });
        ASSERT_EQ(child.finish(), 128 + SIGKILL) << child.output();
    }
    Settings::setDatabasePath(path);
    CapturedStdout out;
    EXPECT_EQ(savedFloat("volume", 0xbeef), 9.5f);
    EXPECT_EQ(savedFloat("gateOn", 0xbeef), 0.0f);
    EXPECT_EQ(Settings::nickname(0xbeef), "Kim");
    EXPECT_FALSE(Settings::overlayFlag());
    EXPECT_EQ(out.finish(), "");
}

// Two processes writing the same database at once (one shared key, one key of
// their own each) both succeed, and the file stays consistent.
TEST_F(SettingsStore, TwoProcessesWriteAtOnce) {
    constexpr int saves = 300;
    auto writer = [this](std::uint64_t id) {
        return [this, id] {
            Settings::setDatabasePath(path);
            for (int i = 1; i <= saves; ++i) {
                Settings::save(id, "level", static_cast<float>(i));
                Settings::save(1, "reverb", static_cast<float>(id));
                Settings::setNickname(id, "n" + std::to_string(i));
            }
            CHILD_CHECK(Settings::sync(30s));
            return 0;
        };
    };
    {
        Forked a(writer(10));
        Forked b(writer(11));
        EXPECT_EQ(a.finish(), 0) << a.output();
        EXPECT_EQ(b.finish(), 0) << b.output();
        EXPECT_EQ(a.output(), "");
        EXPECT_EQ(b.output(), "");
    }
    Settings::setDatabasePath(path);
    {
        CapturedStdout out;
        for (std::uint64_t id : {10, 11}) {
            SCOPED_TRACE(id);
            EXPECT_EQ(savedFloat("level", id), static_cast<float>(saves));
            EXPECT_EQ(Settings::nickname(id), "n" + std::to_string(saves));
        }
        auto shared = savedFloat("reverb", 1);
        EXPECT_TRUE(shared == 10.0f || shared == 11.0f);
        EXPECT_EQ(out.finish(), "");
    }
    Db db(path);
    EXPECT_EQ(db.text("PRAGMA integrity_check"), "ok");
}

// Checks that values keep working in memory for the rest of the run when the
// database cannot be used. Returns the failed checks, one a line; empty when
// all pass.
#define MEMORY_CHECK(cond)                                                                         \
    do {                                                                                           \
        if (!(cond))                                                                               \
            failed += "check failed at line " + std::to_string(__LINE__) + ": " #cond "\n";        \
    } while (0)
std::string useStoreInMemory() {
    std::string failed;
    MEMORY_CHECK(Settings::overlayFlag());
    MEMORY_CHECK(savedFloat("volume", 255) == std::nullopt);
    Settings::save(255, "volume", 9.0f);
    Settings::save(255, "gateOn", 0.0f);
    Settings::save(255, "volume", 3.5f);
    Settings::setNickname(255, "");
    Settings::setOverlayFlag(false);
    MEMORY_CHECK(savedFloat("volume", 255) == 3.5f);
    MEMORY_CHECK(Settings::nickname(255) == std::string());
    MEMORY_CHECK(Settings::nickname(256) == std::nullopt);
    MEMORY_CHECK(!Settings::overlayFlag());
    Cells p;
    load(p, 255);
    MEMORY_CHECK((p == Cells{3.5f, -50.0f, 0.6f, 0.0f, 1.0f, 20.0f}));
    return failed;
}
#undef MEMORY_CHECK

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

TEST_F(SettingsUnusable, RunsInMemoryAndLeavesTheFileAlone) {
    const std::string garbage(4096, 'g');
    const std::string fakeHeader = std::string("SQLite format 3\0", 16) + std::string(4080, '\x5a');
    const char* const file = "tunvoy/org.tunvoy.receiver.settings.sqlite3";
    struct Case {
        const char* name;
        const char* blocker;  // path below the case's directory that is in the way
        bool directory;       // the blocker is a directory instead of a file
        std::string contents; // of the blocking file
        const char* reason;   // expected start of the reason
    } cases[] = {
        {"config dir is a file", "tunvoy", false, "not a dir", ""},
        {"database is a directory", file, true, "", ""},
        {"not a database", file, false, garbage, "file is not a database"},
        {"broken header", file, false, fakeHeader, ""},
        {"corrupt page", file, false, corruptDatabase(), "database is corrupt: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        const std::string blocker = dir.file(c.blocker);
        std::filesystem::create_directories(std::filesystem::path(blocker).parent_path());
        if (c.directory) {
            std::filesystem::create_directory(blocker);
        } else {
            std::ofstream(blocker, std::ios::binary) << c.contents;
        }
        Settings::setDatabasePath(dir.file(file));
        CapturedStdout out;
        const std::string failed = useStoreInMemory();
        const std::string output = out.finish();
        EXPECT_EQ(failed, "");
        std::string reason = reasonOf(output, dir.file(file));
        EXPECT_FALSE(reason.empty());
        EXPECT_EQ(reason.rfind(c.reason, 0), 0u) << reason;
        if (!c.directory) {
            EXPECT_TRUE(fileBytes(blocker) == c.contents) << "the file was changed";
            EXPECT_FALSE(std::filesystem::exists(blocker + "-wal"));
            EXPECT_FALSE(std::filesystem::exists(blocker + "-shm"));
            EXPECT_FALSE(std::filesystem::exists(blocker + "-journal"));
        }
        closeStore(); // before its directory goes
    }
}

// A child that holds the write lock of the database at `path` until it is
// killed.
std::unique_ptr<Forked> lockHolder(const std::string& path) {
    auto holder = std::make_unique<Forked>([path] {
        Db db(path);
        db.exec("BEGIN EXCLUSIVE");
        std::printf("locked\n");
        std::fflush(stdout);
        pause();
        return 0;
    });
    EXPECT_TRUE(holder->waitFor("locked")) << holder->output();
    return holder;
}

// Another process holds the database: its write lock, or the WAL-index lock
// bytes (where SQLite itself retries inside a call for about ten seconds),
// taken while the store runs or before it starts. No call of the store
// waits meanwhile: reads answer from the copy (with the saved values once
// they were read), saves wait in memory; once the lock is gone, the copy
// is loaded and every save reaches the database. Nothing is printed and the
// run never switches to memory. The slowest call is printed as a figure.
TEST_F(SettingsBusy, NoCallWaitsWhileAnotherProcessHoldsTheDatabase) {
    struct Case {
        const char* name;
        bool walIndex;  // the WAL-index lock bytes, else the write lock
        bool fromStart; // the store starts while the lock is held
    } cases[] = {
        {"write lock", false, true},
        {"WAL-index lock", true, false},
        {"WAL-index lock from the start", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = tmp.file(std::string(c.name) + ".sqlite3");
        Settings::setDatabasePath(file);
        CapturedStdout out;
        Settings::save(5, "volume", 7.0f);
        Settings::setNickname(5, "Lee");
        ASSERT_TRUE(Settings::sync(10s));

        // A connection of another user of the file, which keeps the "-shm"
        // file (and so its lock) while the store closes and opens again.
        Db other(file);
        other.text("SELECT count(*) FROM settings");
        std::unique_ptr<Forked> writeLock;
        std::unique_ptr<testsupport::WalIndexLock> walIndexLock;
        if (c.walIndex) {
            walIndexLock = std::make_unique<testsupport::WalIndexLock>(file);
            ASSERT_TRUE(walIndexLock->held()) << walIndexLock->error();
        } else {
            writeLock = lockHolder(file); // closes the store first
            ASSERT_FALSE(HasFailure());
        }
        if (c.fromStart) {
            Settings::setDatabasePath(file);
            Settings::open(); // waits at most firstLoadWait, as the program's start does
        }
        // The write lock leaves reading to others; the WAL-index lock does not.
        const bool readable = !c.walIndex || !c.fromStart;
        EXPECT_EQ(Settings::loaded(), readable);

        const std::vector<std::string> words{"volume", "level"};
        double worstMs = 0.0;
        int calls = 0;
        const auto until = Clock::now() + 2s;
        for (int i = 0; Clock::now() < until; ++i) {
            const auto begin = Clock::now();
            Settings::save(5, "level", static_cast<float>(i));
            const auto now = Settings::savedFloatsNow(5, words);
            const auto volume = savedFloat("volume", 5);
            const auto nick = Settings::nickname(5);
            Settings::setNickname(5, "Lou");
            worstMs = std::max(
                worstMs, std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
            ++calls;
            if (now) {
                EXPECT_EQ((*now)[1], static_cast<float>(i));
                EXPECT_EQ((*now)[0], readable ? std::optional<float>(7.0f) : std::nullopt);
            }
            EXPECT_EQ(volume, readable ? std::optional<float>(7.0f) : std::nullopt);
            EXPECT_EQ(nick, i == 0 ? (readable ? std::optional<std::string>("Lee") : std::nullopt)
                                   : std::optional<std::string>("Lou"));
            std::this_thread::sleep_for(1ms);
        }
        RecordProperty(std::string("worst_call_ms ") + c.name, std::to_string(worstMs));
        // Far below the seconds that a call waiting for the database would
        // take (the figure itself is a fraction of a millisecond; the bound
        // leaves room for a loaded machine's preemptions).
        EXPECT_LT(worstMs, 1000.0);

        writeLock.reset();
        walIndexLock.reset();
        EXPECT_TRUE(Settings::sync(30s));
        EXPECT_TRUE(Settings::loaded());
        EXPECT_EQ(savedFloat("volume", 5), 7.0f);
        const float last = savedFloat("level", 5).value_or(-1.0f);
        closeStore(); // before the file is read, and before its directory goes
        const std::string printed = out.finish();
        EXPECT_EQ(printed.find("settings: "), std::string::npos) << printed;
        if (HasFailure())
            std::printf("%s", printed.c_str());
        std::printf("settings calls beside another process's %s: worst %.3f ms of %d\n", c.name,
                    worstMs, calls);
        Db db(file);
        EXPECT_EQ(db.real("dev.5.volume"), 7.0);
        EXPECT_EQ(db.real("dev.5.level"), static_cast<double>(last));
        EXPECT_EQ(db.text("SELECT value FROM settings WHERE key = 'nick.5'"), "Lou");
    }
}

// Another process changes the file while the store runs: the copy follows
// within about a second (changes() moves), and a nickname that it wrote is
// cleaned and cut as the store's own.
TEST_F(SettingsStore, FollowsAnotherProcessesChanges) {
    CapturedStdout out;
    Settings::save(1, "volume", 1.0f);
    ASSERT_TRUE(Settings::sync(10s));
    const std::uint64_t before = Settings::changes();
    {
        Db db(path);
        db.exec("UPDATE settings SET value = 2.0 WHERE key = 'dev.1.volume'");
        db.exec("INSERT INTO settings VALUES ('nick.1', 'A\tB' || printf('%.*c', 10000000, 'x'))");
    }
    const auto deadline = Clock::now() + 30s;
    while (savedFloat("volume", 1) != 2.0f && Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(savedFloat("volume", 1), 2.0f);
    EXPECT_NE(Settings::changes(), before);
    EXPECT_EQ(Settings::nickname(1), "A B" + std::string(Settings::nicknameChars - 3, 'x'));
    EXPECT_EQ(out.finish(), "");
}

// Nicknames as the store keeps them, whether saved or found in the file.
TEST(SettingsNicknames, CleanedAndCutToWholeCharacters) {
    const std::string sixtyFour(64, 'a');
    struct Case {
        std::string in, out;
    } cases[] = {
        {"Anna", "Anna"},
        {"", ""},
        {sixtyFour + "b", sixtyFour},
        {std::string(63, 'a') + "\u00e9\u00e9", std::string(63, 'a') + "\u00e9"}, // cut whole
        {"\x1b[31mred\x7f\u0085.", " [31mred  ."}, // C0, DEL and C1 controls
        {std::string("a\0b", 3) + "\r\n", "a b  "},
        {"\xff\xc3(\xe2\x82", "\ufffd\ufffd(\ufffd"}, // ill-formed UTF-8
        {"\U0001F3A4 Mic", "\U0001F3A4 Mic"},
        // Format characters go: bidirectional controls (an override, the
        // isolates, marks), zero-width space, word joiner, byte-order mark,
        // soft hyphen, tags; the line separators become spaces; the joiners
        // inside an emoji stay.
        {"Ann\u202Egnp.exe", "Anngnp.exe"},
        {"\u2066A\u2067B\u2068C\u2069\u200E\u200F\u061C", "ABC"},
        {"A\u200BB\u2060C\uFEFFD\u00ADE", "ABCDE"},
        {"Kim\U000E0041\U000E007F", "Kim"},
        {"A\u2028B\u2029C", "A B C"},
        {"\U0001F469\u200D\U0001F3A4", "\U0001F469\u200D\U0001F3A4"},
        {"\u202E\u202E" + sixtyFour + "b", sixtyFour}, // what goes is not counted
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(Settings::cleanNickname(c.in), c.out);
    }
}

// A configuration directory that exists but cannot be written (a read-only
// file system here) is reported with the system's reason. Forked for the
// private mount namespace.
TEST_F(SettingsUnusable, UnwritableDirectoryNamesTheCause) {
    const std::string home = tmp.file("ro");
    const std::string file = home + "/tunvoy/org.tunvoy.receiver.settings.sqlite3";
    std::filesystem::create_directories(home);
    Forked child([&] {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", home.c_str(), "tmpfs", 0, nullptr) != 0) {
            std::printf("skip: no private mount namespace\n");
            return 0;
        }
        std::filesystem::create_directories(home + "/tunvoy");
        CHILD_CHECK(mount("tmpfs", home.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0);
        Settings::setDatabasePath(file);
        const std::string failed = useStoreInMemory();
        std::printf("%s", failed.c_str());
        return failed.empty() ? 0 : 1;
    });
    ASSERT_EQ(child.finish(), 0) << child.output();
    if (child.output().rfind("skip: ", 0) == 0)
        GTEST_SKIP() << child.output();
    EXPECT_EQ(reasonOf(child.output(), file), "Read-only file system");
}
} // namespace
