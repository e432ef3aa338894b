#include "settings/Settings.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <pwd.h>
#include <sqlite3.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <variant>

namespace Settings {
namespace {

constexpr const char* kFileName = "org.tunvoy.receiver.settings.sqlite3";
// How long a call waits for another process that holds the database locked
// before the database counts as unusable for this run.
constexpr int kBusyTimeoutMs = 5000;
constexpr std::chrono::milliseconds kBusyTimeout{kBusyTimeoutMs};
constexpr std::chrono::milliseconds kBusyRetry{2};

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
// takes over when the database cannot be opened or written. One connection,
// shared by the receiver thread and the main thread; the mutex keeps the
// prepared statements (bind, step, reset) of one call together. Calls are
// short except when another process holds the write lock, which the busy
// timeout bounds.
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

    Value get(const std::string& key) {
        std::lock_guard lock(mutex_);
        if (!db_) {
            auto it = memory_.find(key);
            return it == memory_.end() ? Value{} : it->second;
        }
        sqlite3_reset(select_);
        sqlite3_bind_text(select_, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
        Value v;
        int rc = step(select_);
        if (rc == SQLITE_ROW) {
            v = column(select_, 0);
            rc = step(select_); // the key is unique: this ends the statement
        }
        if (rc != SQLITE_DONE) {
            fail(sqlite3_errmsg(db_));
            auto it = memory_.find(key);
            return it == memory_.end() ? Value{} : it->second;
        }
        sqlite3_reset(select_);
        sqlite3_clear_bindings(select_);
        return v;
    }

    void put(const std::string& key, const Value& v) {
        std::lock_guard lock(mutex_);
        if (db_) {
            sqlite3_reset(upsert_);
            sqlite3_bind_text(upsert_, 1, key.data(), static_cast<int>(key.size()),
                              SQLITE_TRANSIENT);
            bind(upsert_, 2, v);
            int rc = step(upsert_);
            if (rc == SQLITE_DONE) {
                sqlite3_reset(upsert_);
                sqlite3_clear_bindings(upsert_);
                return;
            }
            fail(sqlite3_errmsg(db_));
        }
        memory_[key] = v;
    }

private:
    void open() {
        if (path_.empty()) {
            path_ = std::string("~/.config/tunvoy/") + kFileName;
            report("no home directory (neither XDG_CONFIG_HOME nor HOME is set)");
            return;
        }
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ec);
        if (ec) {
            report(ec.message());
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
        sqlite3_busy_timeout(db_, kBusyTimeoutMs);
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

    // sqlite3_step, retried while the file is busy. The busy timeout covers
    // most waits, but SQLite reports some at once without waiting (switching
    // to WAL while another process opens the same file, a WAL recovery in
    // progress), so those are retried here, up to the same timeout.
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

    static void bind(sqlite3_stmt* stmt, int i, const Value& v) {
        if (auto n = std::get_if<std::int64_t>(&v))
            sqlite3_bind_int64(stmt, i, *n);
        else if (auto d = std::get_if<double>(&v))
            sqlite3_bind_double(stmt, i, *d);
        else if (auto s = std::get_if<std::string>(&v))
            sqlite3_bind_text(stmt, i, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
        else
            sqlite3_bind_null(stmt, i);
    }

    // The database has become unusable: report it, keep whatever can still be
    // read from it in memory, and use the memory for the rest of the run. The
    // file itself is left as it is.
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
    }

    void report(const std::string& reason) {
        if (reported_)
            return;
        reported_ = true;
        std::string line = "settings: " + path_ + ": " + reason;
        for (char& c : line)
            if (c == '\n' || c == '\r')
                c = ' ';
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }

    std::mutex mutex_;
    std::string path_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* select_ = nullptr;
    sqlite3_stmt* upsert_ = nullptr;
    std::map<std::string, Value> memory_;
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

// A NaN cannot be stored as an SQLite REAL (it becomes NULL), so it is kept
// as NULL in memory too: either way it reads back as not saved.
Value fromFloat(float value) {
    if (std::isnan(value))
        return {};
    return static_cast<double>(value);
}

} // namespace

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
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg) {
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
    store().put(paramKey(id, word), fromFloat(value));
}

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
