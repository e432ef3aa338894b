#include "settings/Settings.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <pwd.h>
#include <sqlite3.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <variant>
#include <vector>

namespace Settings {
namespace {

constexpr const char* kFileName = "org.tunvoy.receiver.settings.sqlite3";
// How long a main-thread call waits for another process that holds the
// database locked. A read that is still refused then answers from what this
// run saved; a save stays pending and is written once the database is free.
constexpr std::chrono::milliseconds kBusyTimeout{5000};
constexpr std::chrono::milliseconds kBusyRetry{2};
// Between two tries of a brief read (the receiver thread's).
constexpr std::chrono::microseconds kBriefRetry{200};

// One stored value with SQLite's own types: NULL (or a BLOB, which no reader
// accepts), INTEGER, REAL or TEXT. The in-memory fallback keeps the same
// types so that a run without a database behaves like one with it.
using Value = std::variant<std::monostate, std::int64_t, double, std::string>;

std::string hex(std::uint64_t id) {
    char buf[17];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, id, 16);
    (void)ec; // 16 hex digits always fit
    return std::string(buf, end);
}

// The SQLite database behind every operation, with an in-memory map that
// takes over when the database cannot be opened, read or written. One
// connection, shared by the receiver thread and the main thread; the mutex
// keeps the prepared statements (bind, step, reset) of one call together.
// SQLite itself never waits (no busy timeout): while another process holds
// the database, a call tries again with the mutex released in between, so
// that a brief read never waits behind a main-thread call for longer than
// one try. Saves that meet a busy database stay pending, in memory, and are
// written by a later call (or flush()) once the database is free again.
class Store {
public:
    explicit Store(std::string path) : path_(std::move(path)) { open(); }
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    ~Store() {
        if (select_)
            sqlite3_finalize(select_);
        if (upsert_)
            sqlite3_finalize(upsert_);
        if (db_)
            sqlite3_close_v2(db_);
    }

    // Any thread: the value under key. While the database is busy this
    // waits up to kBusyTimeout, then answers none; after one such time-out
    // calls try once without waiting until the database answers again.
    Value get(const std::string& key) {
        const auto deadline = std::chrono::steady_clock::now() + kBusyTimeout;
        std::unique_lock lock(mutex_);
        for (;;) {
            flushPending();
            if (std::optional<Value> v = lookup(key))
                return *v;
            if (stalled_ || std::chrono::steady_clock::now() >= deadline) {
                stalled_ = true;
                return Value{};
            }
            lock.unlock();
            std::this_thread::sleep_for(kBusyRetry);
            lock.lock();
        }
    }

    // Receiver thread: the values under keys, or none when the database
    // stays busy (or the mutex stays held) for `wait`. Never waits longer
    // than `wait` plus one try of SQLite.
    std::optional<std::vector<Value>> getBrief(const std::vector<std::string>& keys,
                                               std::chrono::microseconds wait) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            std::unique_lock lock(mutex_, std::try_to_lock);
            if (lock.owns_lock()) {
                std::vector<Value> values;
                for (const std::string& key : keys) {
                    std::optional<Value> v = lookup(key);
                    if (!v)
                        break;
                    values.push_back(std::move(*v));
                }
                if (values.size() == keys.size())
                    return values;
                lock.unlock();
            }
            if (std::chrono::steady_clock::now() >= deadline)
                return std::nullopt;
            std::this_thread::sleep_for(kBriefRetry);
        }
    }

    // Main thread: stores v under key. While the database is busy this
    // waits up to kBusyTimeout (not at all after a time-out, as get), then
    // keeps the value pending, where reads find it, until a later call or
    // flush() can write it.
    void put(const std::string& key, const Value& v) {
        const auto deadline = std::chrono::steady_clock::now() + kBusyTimeout;
        std::unique_lock lock(mutex_);
        if (!db_) {
            memory_[key] = v;
            return;
        }
        pending_[key] = v;
        for (;;) {
            flushPending();
            if (pending_.empty() || !db_)
                return;
            if (stalled_ || std::chrono::steady_clock::now() >= deadline) {
                stalled_ = true;
                return;
            }
            lock.unlock();
            std::this_thread::sleep_for(kBusyRetry);
            lock.lock();
        }
    }

    // Any thread: writes what is pending, if the database is free now.
    void flush() {
        std::lock_guard lock(mutex_);
        flushPending();
    }

    void report(const std::string& reason) {
        if (reported_)
            return;
        reported_ = true;
        reportLine(reason);
    }

    // One line "settings: <path>: <reason>", every time.
    void reportLine(const std::string& reason) {
        std::string line = "settings: " + path_ + ": " + reason;
        for (char& c : line)
            if (c == '\n' || c == '\r')
                c = ' ';
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }

private:
    static bool isBusy(int rc) {
        return (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED;
    }

    // One try with the mutex held: the value under key (pending saves
    // first), none while the database is busy. Another failure switches to
    // memory for the run.
    std::optional<Value> lookup(const std::string& key) {
        if (db_) {
            if (auto it = pending_.find(key); it != pending_.end())
                return it->second;
            sqlite3_reset(select_);
            int rc = sqlite3_bind_text(select_, 1, key.data(), static_cast<int>(key.size()),
                                       SQLITE_TRANSIENT);
            Value v;
            if (rc == SQLITE_OK) {
                rc = sqlite3_step(select_);
                if (rc == SQLITE_ROW) {
                    v = column(select_, 0);
                    rc = sqlite3_step(select_); // the key is unique: this ends the statement
                }
            }
            sqlite3_reset(select_);
            sqlite3_clear_bindings(select_);
            if (rc == SQLITE_DONE) {
                stalled_ = false;
                return v;
            }
            if (isBusy(rc))
                return std::nullopt;
            fail(sqlite3_errmsg(db_));
        }
        auto it = memory_.find(key);
        return it == memory_.end() ? Value{} : it->second;
    }

    // With the mutex held: one try to write every pending save, oldest key
    // first; stops at the first busy answer and keeps the rest.
    void flushPending() {
        while (db_ && !pending_.empty()) {
            auto it = pending_.begin();
            sqlite3_reset(upsert_);
            int rc = sqlite3_bind_text(upsert_, 1, it->first.data(),
                                       static_cast<int>(it->first.size()), SQLITE_TRANSIENT);
            if (rc == SQLITE_OK)
                rc = bind(upsert_, 2, it->second);
            if (rc != SQLITE_OK) {
                // Never stored as something else (a NULL): reported, and
                // the value saved before stays.
                reportLine(it->first + ": value not stored: " + sqlite3_errstr(rc));
                pending_.erase(it);
                sqlite3_clear_bindings(upsert_);
                continue;
            }
            rc = sqlite3_step(upsert_);
            sqlite3_reset(upsert_);
            sqlite3_clear_bindings(upsert_);
            if (isBusy(rc))
                return;
            if (rc != SQLITE_DONE) {
                fail(sqlite3_errmsg(db_));
                return;
            }
            stalled_ = false;
            pending_.erase(it);
        }
    }

    void open() {
        if (path_.empty()) {
            path_ = std::string("~/.config/tunvoy/") + kFileName;
            report("no home directory (neither XDG_CONFIG_HOME nor HOME is set)");
            return;
        }
        std::error_code ec;
        const std::filesystem::path dir = std::filesystem::path(path_).parent_path();
        std::filesystem::create_directories(dir, ec);
        if (ec) {
            report(ec.message());
            return;
        }
        // SQLite reports a directory it cannot create its file in as a
        // missing file; say what is really in the way.
        if (access(dir.c_str(), W_OK | X_OK) != 0) {
            report(std::strerror(errno));
            return;
        }
        int rc = sqlite3_open_v2(path_.c_str(), &db_,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                     SQLITE_OPEN_FULLMUTEX,
                                 nullptr);
        if (rc != SQLITE_OK) {
            fail(db_ ? openReason() : sqlite3_errstr(rc));
            return;
        }
        sqlite3_extended_result_codes(db_, 1);
        // The file is checked by reading it before anything is written to it,
        // so a file that is not a sound database is never changed.
        std::string check = integrityProblem();
        if (!check.empty()) {
            fail(check);
            return;
        }
        if (!exec("PRAGMA journal_mode=WAL") || !exec("PRAGMA synchronous=NORMAL") ||
            !exec("CREATE TABLE IF NOT EXISTS settings(key TEXT PRIMARY KEY NOT NULL, value)") ||
            !prepare("SELECT value FROM settings WHERE key = ?1", &select_) ||
            !prepare("INSERT INTO settings(key, value) VALUES(?1, ?2) "
                     "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                     &upsert_)) {
            fail(openReason());
        }
    }

    // Empty when the file is a readable database (or empty, or new); else
    // why not. The database is small, so the quick check costs little.
    std::string integrityProblem() {
        sqlite3_stmt* stmt = nullptr;
        if (!prepare("PRAGMA quick_check(1)", &stmt))
            return openReason();
        std::string problem;
        int rc = step(stmt);
        if (rc == SQLITE_ROW) {
            auto text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
            std::string result = text ? text : "";
            if (result != "ok")
                problem = "database is corrupt: " + firstFinding(result);
        } else {
            problem = openReason();
        }
        sqlite3_finalize(stmt);
        return problem;
    }

    // The check's report can span lines ("*** in database main ***" and then
    // one finding per line); the first finding is enough for the message.
    static std::string firstFinding(const std::string& report) {
        std::size_t start = 0;
        while (start < report.size()) {
            std::size_t end = report.find('\n', start);
            if (end == std::string::npos)
                end = report.size();
            std::string line = report.substr(start, end - start);
            if (!line.empty() && line.rfind("***", 0) != 0)
                return line;
            start = end + 1;
        }
        return report;
    }

    // sqlite3_errmsg, with the system's reason where SQLite had one.
    std::string openReason() const {
        std::string reason = sqlite3_errmsg(db_);
        int err = sqlite3_system_errno(db_);
        int code = sqlite3_extended_errcode(db_) & 0xff;
        if (err != 0 && (code == SQLITE_CANTOPEN || code == SQLITE_IOERR))
            reason += std::string(" (") + std::strerror(err) + ")";
        return reason;
    }

    bool prepare(const char* sql, sqlite3_stmt** stmt) {
        auto deadline = std::chrono::steady_clock::now() + kBusyTimeout;
        for (;;) {
            int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, stmt, nullptr);
            if ((rc & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline)
                return rc == SQLITE_OK;
            std::this_thread::sleep_for(kBusyRetry);
        }
    }

    // sqlite3_step, retried while the file is busy (another process writes,
    // switches to WAL or recovers it), up to the same timeout: SQLite itself
    // has no busy timeout here and reports every busy file at once.
    static int step(sqlite3_stmt* stmt) {
        auto deadline = std::chrono::steady_clock::now() + kBusyTimeout;
        for (;;) {
            int rc = sqlite3_step(stmt);
            if ((rc & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline)
                return rc;
            sqlite3_reset(stmt);
            std::this_thread::sleep_for(kBusyRetry);
        }
    }

    bool exec(const char* sql) {
        sqlite3_stmt* stmt = nullptr;
        if (!prepare(sql, &stmt))
            return false;
        int rc;
        while ((rc = step(stmt)) == SQLITE_ROW) {
        }
        sqlite3_finalize(stmt);
        return rc == SQLITE_DONE;
    }

    static Value column(sqlite3_stmt* stmt, int i) {
        switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_INTEGER:
            return sqlite3_column_int64(stmt, i);
        case SQLITE_FLOAT:
            return sqlite3_column_double(stmt, i);
        case SQLITE_TEXT: {
            auto text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
            return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
        }
        default:
            return {};
        }
    }

    static int bind(sqlite3_stmt* stmt, int i, const Value& v) {
        if (auto n = std::get_if<std::int64_t>(&v))
            return sqlite3_bind_int64(stmt, i, *n);
        if (auto d = std::get_if<double>(&v))
            return sqlite3_bind_double(stmt, i, *d);
        if (auto s = std::get_if<std::string>(&v)) {
            if (s->size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
                return SQLITE_TOOBIG;
            return sqlite3_bind_text(stmt, i, s->data(), static_cast<int>(s->size()),
                                     SQLITE_TRANSIENT);
        }
        return sqlite3_bind_null(stmt, i);
    }

    // The database has become unusable: report it, keep whatever can still be
    // read from it in memory (under what this run saved), and use the memory
    // for the rest of the run. The file itself is left as it is.
    void fail(const std::string& reason) {
        report(reason);
        if (!db_)
            return;
        if (select_) {
            sqlite3_finalize(select_);
            select_ = nullptr;
        }
        if (upsert_) {
            sqlite3_finalize(upsert_);
            upsert_ = nullptr;
        }
        sqlite3_stmt* all = nullptr;
        if (prepare("SELECT key, value FROM settings", &all)) {
            while (sqlite3_step(all) == SQLITE_ROW) {
                if (sqlite3_column_type(all, 0) != SQLITE_TEXT)
                    continue;
                auto key = reinterpret_cast<const char*>(sqlite3_column_text(all, 0));
                std::string k(key, static_cast<std::size_t>(sqlite3_column_bytes(all, 0)));
                memory_.try_emplace(std::move(k), column(all, 1));
            }
        }
        sqlite3_finalize(all);
        sqlite3_close_v2(db_);
        db_ = nullptr;
        for (auto& [key, value] : pending_)
            memory_[key] = std::move(value);
        pending_.clear();
    }

    std::mutex mutex_;
    std::string path_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* select_ = nullptr;
    sqlite3_stmt* upsert_ = nullptr;
    std::map<std::string, Value> memory_;
    std::map<std::string, Value> pending_; // saved, not yet in the database
    bool stalled_ = false; // a call has waited out kBusyTimeout; none waits now
    bool reported_ = false;
};

// The store, opened on first use from whichever thread comes first at the
// path that setDatabasePath() chose (databasePath() without a choice). It is
// not destroyed at exit, so a thread still running while the process ends
// never meets a closed store. The mutex guards only these two.
std::mutex currentMutex;
Store* current = nullptr;
std::optional<std::string> chosenPath;

Store& store() {
    std::lock_guard lock(currentMutex);
    if (!current)
        current = new Store(chosenPath ? *chosenPath : databasePath());
    return *current;
}

std::optional<float> asFloat(const Value& v) {
    if (auto d = std::get_if<double>(&v))
        return static_cast<float>(*d);
    if (auto n = std::get_if<std::int64_t>(&v))
        return static_cast<float>(*n);
    return std::nullopt;
}



} // namespace

void open() { store(); }

void setDatabasePath(const std::string& path) {
    std::lock_guard lock(currentMutex);
    delete current;
    current = nullptr;
    chosenPath = path;
}

std::string paramKey(std::uint64_t id, const std::string& word) {
    return "dev." + hex(id) + "." + word;
}

std::string nickKey(std::uint64_t id) { return "nick." + hex(id); }

std::string databasePath() {
    std::string base;
    // A relative XDG_CONFIG_HOME is invalid and ignored, as the base
    // directory rules say.
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (home && *home) {
            base = home;
        } else if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) {
            base = pw->pw_dir;
        } else {
            return {};
        }
        base += "/.config";
    }
    return base + "/tunvoy/" + kFileName;
}

std::optional<float> savedFloat(const std::string& word, std::uint64_t id) {
    return asFloat(store().get(paramKey(id, word)));
}

void save(std::uint64_t id, const std::string& word, float value) {
    // SQLite would turn a NaN into NULL: refused and reported instead, and
    // the saved value stays what it was.
    if (std::isnan(value)) {
        store().reportLine(paramKey(id, word) + ": not a number, not saved");
        return;
    }
    store().put(paramKey(id, word), static_cast<double>(value));
}

std::optional<std::vector<std::optional<float>>>
savedFloatsBriefly(std::uint64_t id, const std::vector<std::string>& words,
                   std::chrono::microseconds wait) {
    std::vector<std::string> keys;
    for (const std::string& word : words)
        keys.push_back(paramKey(id, word));
    std::optional<std::vector<Value>> values = store().getBrief(keys, wait);
    if (!values)
        return std::nullopt;
    std::vector<std::optional<float>> floats;
    for (const Value& v : *values)
        floats.push_back(asFloat(v));
    return floats;
}

void flush() { store().flush(); }

std::optional<std::string> nickname(std::uint64_t id) {
    Value v = store().get(nickKey(id));
    if (auto s = std::get_if<std::string>(&v))
        return std::move(*s);
    return std::nullopt;
}

void setNickname(std::uint64_t id, const std::string& name) { store().put(nickKey(id), name); }

bool overlayFlag() {
    Value v = store().get("overlay");
    if (auto n = std::get_if<std::int64_t>(&v); n && (*n == 0 || *n == 1))
        return *n == 1;
    return true;
}

void setOverlayFlag(bool on) { store().put("overlay", std::int64_t{on ? 1 : 0}); }

} // namespace Settings
