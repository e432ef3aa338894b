#include "settings/Settings.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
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
// Settings thread: how long one step waits for another process that holds
// the database before it gives up for now (and tries again later).
constexpr std::chrono::milliseconds kBusyTimeout{2000};
constexpr std::chrono::milliseconds kBusyRetry{2};
// Settings thread: between two rounds of writing saves that met a busy
// database, and between two looks for other processes' changes.
constexpr std::chrono::milliseconds kRetryInterval{50};
constexpr std::chrono::milliseconds kChangeInterval{1000};
// How long closing a store (a new path, a test's next run) gives the
// settings thread to write what is still pending.
constexpr std::chrono::milliseconds kCloseWait{5000};
// How often the receiver thread tries the copy's mutex in a row.
constexpr int kTries = 100;
// How long a first use of the store that open() did not start waits for
// the saved values (tests; the program always calls open()).
constexpr std::chrono::milliseconds kFirstUseWait{10000};
// Text values are read from the file cut to this many bytes: enough for
// nicknameChars characters of at most four bytes, and a hand-edited value
// of megabytes is never copied.
constexpr int kTextBytes = 4 * static_cast<int>(nicknameChars);

// One stored value with SQLite's own types: NULL (or a BLOB, which no reader
// accepts), INTEGER, REAL or TEXT. The copy keeps the same types so that a
// run without a database behaves like one with it.
using Value = std::variant<std::monostate, std::int64_t, double, std::string>;
using Values = std::map<std::string, Value>;

std::string hex(std::uint64_t id) {
    char buf[17];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, id, 16);
    (void)ec; // 16 hex digits always fit
    return std::string(buf, end);
}

bool isNickKey(const std::string& key) { return key.rfind("nick.", 0) == 0; }

// The store: the copy, shared by every thread under its mutex, and the
// settings thread that owns the SQLite connection. The mutex is never held
// during an SQLite call.
class Store {
public:
    // Starts the settings thread and waits at most `wait` for its first load.
    Store(std::string path, std::chrono::milliseconds wait)
        : file_(std::move(path)),
          path_(file_.empty() ? std::string("~/.config/tunvoy/") + kFileName : file_) {
        thread_ = std::thread([this] { run(); });
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, wait, [this] { return loaded_.load(); });
    }
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    // Lets the settings thread write what is pending (at most kCloseWait)
    // and waits for it to end.
    ~Store() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            closeBy_ = std::chrono::steady_clock::now() + kCloseWait;
        }
        wake_.notify_all();
        thread_.join();
    }

    // Any thread: the value under key in the copy.
    Value get(const std::string& key) {
        std::lock_guard lock(mutex_);
        auto it = copy_.find(key);
        return it == copy_.end() ? Value{} : it->second;
    }

    // Receiver thread: the values under keys, or none while another thread
    // holds the copy.
    std::optional<std::vector<Value>> tryGet(const std::vector<std::string>& keys) {
        // A few tries in a row (a holder keeps the mutex for a lookup or a
        // save into the copy), never a wait.
        std::unique_lock lock(mutex_, std::defer_lock);
        for (int i = 0; i < kTries && !lock.try_lock(); ++i) {
        }
        if (!lock.owns_lock())
            return std::nullopt;
        std::vector<Value> values;
        values.reserve(keys.size());
        for (const std::string& key : keys) {
            auto it = copy_.find(key);
            values.push_back(it == copy_.end() ? Value{} : it->second);
        }
        return values;
    }

    // Any thread: v under key in the copy, and handed to the settings thread.
    void put(const std::string& key, Value v) {
        {
            std::lock_guard lock(mutex_);
            auto& cell = copy_[key];
            if (cell != v) {
                cell = v;
                changes_.fetch_add(1, std::memory_order_release);
            }
            if (memoryOnly_)
                return;
            pending_[key] = std::move(v);
            ++queued_;
        }
        wake_.notify_all();
    }

    bool loaded() const { return loaded_.load(std::memory_order_acquire); }
    std::uint64_t changes() const { return changes_.load(std::memory_order_acquire); }

    bool sync(std::chrono::milliseconds wait) {
        std::unique_lock lock(mutex_);
        const std::uint64_t target = queued_;
        wake_.notify_all();
        return changed_.wait_for(lock, wait,
                                 [&] { return memoryOnly_ || written_ >= target; });
    }

    // One line "settings: <path>: <reason>", every time.
    void reportLine(const std::string& reason) const {
        std::string line = "settings: " + path_ + ": " + reason;
        for (char& c : line)
            if (c == '\n' || c == '\r')
                c = ' ';
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }

private:
    enum class Outcome { Done, Busy, Failed };

    // Another process holds the database. SQLITE_PROTOCOL is what SQLite
    // answers once it has retried for about ten seconds to get past the
    // WAL-index lock bytes that another process holds.
    static bool isBusy(int rc) {
        const int code = rc & 0xff;
        return code == SQLITE_BUSY || code == SQLITE_LOCKED || code == SQLITE_PROTOCOL;
    }

    // The settings thread: opens the database (again and again while
    // another process keeps it busy), loads the copy, then writes saves as
    // they come and looks for other processes' changes once a second.
    void run() {
        bool open = false;
        auto nextLook = std::chrono::steady_clock::now();
        for (;;) {
            if (!open) {
                const Outcome o = openDatabase();
                if (o == Outcome::Failed)
                    return runInMemory();
                open = o == Outcome::Done;
            }
            if (open && !loadedFromFile_) {
                const Outcome o = load();
                if (o == Outcome::Failed)
                    return runInMemory();
                if (o == Outcome::Done)
                    nextLook = std::chrono::steady_clock::now() + kChangeInterval;
            }
            if (open && loadedFromFile_ && std::chrono::steady_clock::now() >= nextLook) {
                nextLook = std::chrono::steady_clock::now() + kChangeInterval;
                if (lookForChanges() == Outcome::Failed)
                    return runInMemory();
            }
            bool waiting = false; // saves that met a busy database
            if (open) {
                const Outcome o = writePending();
                if (o == Outcome::Failed)
                    return runInMemory();
                waiting = o == Outcome::Busy;
            }
            std::unique_lock lock(mutex_);
            if (stopping_)
                break;
            const bool behind = !open || !loadedFromFile_ || waiting;
            wake_.wait_for(lock, behind ? kRetryInterval : kChangeInterval, [&] {
                return stopping_ || (!waiting && !pending_.empty());
            });
        }
        // Stopping: what is still pending gets until closeBy_.
        while (open && writePending() == Outcome::Busy &&
               std::chrono::steady_clock::now() < closeBy_)
            std::this_thread::sleep_for(kRetryInterval);
        closeDatabase();
    }

    // Settings thread: opens the database and checks it. Busy: another
    // process holds it (try again later). Failed: reported; memory from now.
    Outcome openDatabase() {
        if (file_.empty()) {
            report("no home directory (neither XDG_CONFIG_HOME nor HOME is set)");
            return Outcome::Failed;
        }
        std::error_code ec;
        const std::filesystem::path dir = std::filesystem::path(path_).parent_path();
        std::filesystem::create_directories(dir, ec);
        if (ec) {
            report(ec.message());
            return Outcome::Failed;
        }
        // SQLite reports a directory it cannot create its file in as a
        // missing file; say what is really in the way.
        if (access(dir.c_str(), W_OK | X_OK) != 0) {
            report(std::strerror(errno));
            return Outcome::Failed;
        }
        int rc = sqlite3_open_v2(path_.c_str(), &db_,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                     SQLITE_OPEN_NOMUTEX,
                                 nullptr);
        if (rc != SQLITE_OK) {
            report(db_ ? openReason() : sqlite3_errstr(rc));
            closeDatabase();
            return Outcome::Failed;
        }
        sqlite3_extended_result_codes(db_, 1);
        // The file is checked by reading it before anything is written to it,
        // so a file that is not a sound database is never changed.
        std::string check;
        Outcome o = integrityProblem(check);
        if (o == Outcome::Done) {
            if (!check.empty()) {
                report(check);
                closeDatabase();
                return Outcome::Failed;
            }
            o = setUp();
        }
        if (o != Outcome::Done) {
            if (o == Outcome::Failed)
                report(openReason());
            closeDatabase();
        }
        return o;
    }

    Outcome setUp() {
        Outcome o = exec("PRAGMA journal_mode=WAL");
        if (o == Outcome::Done)
            o = exec("PRAGMA synchronous=NORMAL");
        if (o == Outcome::Done)
            o = exec("CREATE TABLE IF NOT EXISTS settings(key TEXT PRIMARY KEY NOT NULL, value)");
        if (o == Outcome::Done)
            o = prepare("INSERT INTO settings(key, value) VALUES(?1, ?2) "
                        "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                        &upsert_);
        if (o == Outcome::Done)
            o = prepare("PRAGMA data_version", &version_);
        return o;
    }

    void closeDatabase() {
        if (upsert_)
            sqlite3_finalize(upsert_);
        if (version_)
            sqlite3_finalize(version_);
        if (db_)
            sqlite3_close_v2(db_);
        upsert_ = nullptr;
        version_ = nullptr;
        db_ = nullptr;
    }

    // Settings thread: every row of the file. Text is read cut to
    // kTextBytes; nicknames are cleaned.
    Outcome readAll(Values& rows) {
        sqlite3_stmt* all = nullptr;
        const std::string limit = std::to_string(kTextBytes);
        Outcome o = prepare("SELECT key, CASE WHEN typeof(value) = 'text' AND "
                            "length(CAST(value AS BLOB)) > " + limit +
                                " THEN CAST(substr(CAST(value AS BLOB), 1, " + limit +
                                ") AS TEXT) ELSE value END FROM settings",
                            &all);
        if (o != Outcome::Done)
            return o;
        int rc;
        while ((rc = sqlite3_step(all)) == SQLITE_ROW) {
            if (sqlite3_column_type(all, 0) != SQLITE_TEXT)
                continue;
            auto key = reinterpret_cast<const char*>(sqlite3_column_text(all, 0));
            std::string k(key, static_cast<std::size_t>(sqlite3_column_bytes(all, 0)));
            Value v = column(all, 1);
            if (auto s = std::get_if<std::string>(&v); s && isNickKey(k))
                *s = cleanNickname(*s);
            rows.emplace(std::move(k), std::move(v));
        }
        sqlite3_finalize(all);
        if (rc == SQLITE_DONE)
            return Outcome::Done;
        return isBusy(rc) ? Outcome::Busy : Outcome::Failed;
    }

    // Settings thread: the copy takes the file's rows, except where a save
    // of this run still waits to be written (it is newer); a key that is
    // gone from the file goes from the copy too.
    void merge(Values rows) {
        std::lock_guard lock(mutex_);
        bool changed = false;
        for (auto it = copy_.begin(); it != copy_.end();) {
            if (!rows.count(it->first) && !pending_.count(it->first) &&
                !unwritten_.count(it->first)) {
                it = copy_.erase(it);
                changed = true;
            } else {
                ++it;
            }
        }
        for (auto& [key, value] : rows) {
            if (pending_.count(key) || unwritten_.count(key))
                continue;
            auto& cell = copy_[key];
            if (cell != value) {
                cell = std::move(value);
                changed = true;
            }
        }
        if (changed)
            changes_.fetch_add(1, std::memory_order_release);
        loaded_ = true;
        changed_.notify_all();
    }

    Outcome load() {
        Values rows;
        const Outcome o = readAll(rows);
        if (o == Outcome::Done) {
            merge(std::move(rows));
            loadedFromFile_ = true;
            version();
        } else if (o == Outcome::Failed) {
            report(sqlite3_errmsg(db_));
        }
        return o;
    }

    // Settings thread: data_version, which moves when another connection
    // commits; 0 when it cannot be read now.
    std::int64_t version() {
        std::int64_t v = 0;
        sqlite3_reset(version_);
        if (sqlite3_step(version_) == SQLITE_ROW)
            v = sqlite3_column_int64(version_, 0);
        sqlite3_reset(version_);
        if (v != 0 && v != dataVersion_) {
            const bool moved = dataVersion_ != 0;
            dataVersion_ = v;
            return moved ? v : 0;
        }
        return 0;
    }

    Outcome lookForChanges() {
        if (version() == 0)
            return Outcome::Done;
        Values rows;
        const Outcome o = readAll(rows);
        if (o == Outcome::Done)
            merge(std::move(rows));
        else if (o == Outcome::Busy)
            dataVersion_ = -1; // read again at the next look
        else
            report(sqlite3_errmsg(db_));
        return o;
    }

    // Settings thread: writes what is pending in one transaction. Busy: it
    // stays pending (saves made meanwhile win) for the next round.
    Outcome writePending() {
        std::uint64_t upTo = 0;
        {
            std::lock_guard lock(mutex_);
            if (pending_.empty())
                return Outcome::Done;
            unwritten_.swap(pending_);
            upTo = queued_;
        }
        Outcome o = exec("BEGIN IMMEDIATE");
        for (auto it = unwritten_.begin(); o == Outcome::Done && it != unwritten_.end();) {
            sqlite3_reset(upsert_);
            int rc = sqlite3_bind_text(upsert_, 1, it->first.data(),
                                       static_cast<int>(it->first.size()), SQLITE_TRANSIENT);
            if (rc == SQLITE_OK)
                rc = bind(upsert_, 2, it->second);
            if (rc != SQLITE_OK) {
                // Never stored as something else (a NULL): reported, and
                // the value saved before stays in the file.
                reportLine(it->first + ": value not stored: " + sqlite3_errstr(rc));
                sqlite3_clear_bindings(upsert_);
                it = unwritten_.erase(it);
                continue;
            }
            rc = sqlite3_step(upsert_);
            sqlite3_reset(upsert_);
            sqlite3_clear_bindings(upsert_);
            if (rc != SQLITE_DONE)
                o = isBusy(rc) ? Outcome::Busy : Outcome::Failed;
            ++it;
        }
        if (o == Outcome::Done)
            o = exec("COMMIT");
        if (o != Outcome::Done && db_ && !sqlite3_get_autocommit(db_))
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        if (o == Outcome::Failed)
            report(sqlite3_errmsg(db_));
        std::lock_guard lock(mutex_);
        if (o == Outcome::Done) {
            written_ = upTo;
            changed_.notify_all();
        } else {
            for (auto& [key, value] : unwritten_)
                pending_.try_emplace(key, std::move(value));
        }
        unwritten_.clear();
        return o;
    }

    // Settings thread: the database is unusable; the copy, with this run's
    // saves in it, serves the rest of the run.
    void runInMemory() {
        closeDatabase();
        {
            std::lock_guard lock(mutex_);
            memoryOnly_ = true;
            loaded_ = true;
            pending_.clear();
            changed_.notify_all();
        }
    }

    void report(const std::string& reason) {
        if (reported_)
            return;
        reported_ = true;
        reportLine(reason);
    }

    // Empty `problem` when the file is a readable database (or empty, or
    // new); else why not. The database is small, so the quick check costs
    // little.
    Outcome integrityProblem(std::string& problem) {
        sqlite3_stmt* stmt = nullptr;
        Outcome o = prepare("PRAGMA quick_check(1)", &stmt);
        if (o != Outcome::Done)
            return o;
        int rc = step(stmt);
        if (rc == SQLITE_ROW) {
            auto text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
            std::string result = text ? text : "";
            if (result != "ok")
                problem = "database is corrupt: " + firstFinding(result);
        } else if (isBusy(rc)) {
            o = Outcome::Busy;
        } else {
            problem = openReason();
        }
        sqlite3_finalize(stmt);
        return o;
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

    Outcome prepare(const std::string& sql, sqlite3_stmt** stmt) {
        const auto deadline = std::chrono::steady_clock::now() + kBusyTimeout;
        for (;;) {
            int rc = sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, stmt,
                                        nullptr);
            if (rc == SQLITE_OK)
                return Outcome::Done;
            if (!isBusy(rc))
                return Outcome::Failed;
            if (std::chrono::steady_clock::now() >= deadline)
                return Outcome::Busy;
            std::this_thread::sleep_for(kBusyRetry);
        }
    }

    // sqlite3_step, retried while the file is busy (another process writes,
    // switches to WAL or recovers it), up to kBusyTimeout: SQLite itself has
    // no busy timeout here and reports every busy file at once.
    static int step(sqlite3_stmt* stmt) {
        const auto deadline = std::chrono::steady_clock::now() + kBusyTimeout;
        for (;;) {
            int rc = sqlite3_step(stmt);
            if (!isBusy(rc) || std::chrono::steady_clock::now() >= deadline)
                return rc;
            sqlite3_reset(stmt);
            std::this_thread::sleep_for(kBusyRetry);
        }
    }

    Outcome exec(const char* sql) {
        sqlite3_stmt* stmt = nullptr;
        Outcome o = prepare(sql, &stmt);
        if (o != Outcome::Done)
            return o;
        int rc;
        while ((rc = step(stmt)) == SQLITE_ROW) {
        }
        sqlite3_finalize(stmt);
        if (rc == SQLITE_DONE)
            return Outcome::Done;
        return isBusy(rc) ? Outcome::Busy : Outcome::Failed;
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

    const std::string file_; // empty: no home, memory only
    const std::string path_; // as the lines name it

    // Settings thread only.
    sqlite3* db_ = nullptr;
    sqlite3_stmt* upsert_ = nullptr;
    sqlite3_stmt* version_ = nullptr;
    std::int64_t dataVersion_ = 0;
    bool loadedFromFile_ = false;
    bool reported_ = false;
    Values unwritten_; // taken from pending_, being written

    // Shared under mutex_, which is never held during an SQLite call.
    std::mutex mutex_;
    std::condition_variable wake_;    // the settings thread waits on it
    std::condition_variable changed_; // loaded_ and written_ moved
    Values copy_;
    Values pending_;       // saved, not yet handed to the database
    std::chrono::steady_clock::time_point closeBy_{}; // set with stopping_
    std::uint64_t queued_ = 0;  // saves made
    std::uint64_t written_ = 0; // of those, in the database
    std::atomic<bool> loaded_{false}; // set under mutex_, read without it
    bool memoryOnly_ = false;
    bool stopping_ = false;
    std::atomic<std::uint64_t> changes_{0};

    std::thread thread_;
};

// The store, started on first use (normally by open() on the main thread)
// at the path that setDatabasePath() chose (databasePath() without a
// choice). It is not destroyed at exit, so a thread still running while the
// process ends never meets a closed store. The pointer is atomic so that a
// read takes no lock once the store exists; the mutex orders its creation
// and setDatabasePath().
std::mutex currentMutex;
std::atomic<Store*> current{nullptr};
std::optional<std::string> chosenPath;

Store& store(std::chrono::milliseconds wait = kFirstUseWait) {
    if (Store* s = current.load(std::memory_order_acquire))
        return *s;
    std::lock_guard lock(currentMutex);
    Store* s = current.load(std::memory_order_relaxed);
    if (!s) {
        s = new Store(chosenPath ? *chosenPath : databasePath(), wait);
        current.store(s, std::memory_order_release);
    }
    return *s;
}

std::optional<float> asFloat(const Value& v) {
    if (auto d = std::get_if<double>(&v))
        return static_cast<float>(*d);
    if (auto n = std::get_if<std::int64_t>(&v))
        return static_cast<float>(*n);
    return std::nullopt;
}

// Appends the UTF-8 form of code point c.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

} // namespace

std::string cleanNickname(const std::string& name) {
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(name.data());
    const auto* const end = p + name.size();
    std::size_t chars = 0;
    while (p < end && chars < nicknameChars) {
        const unsigned char lead = *p;
        std::size_t length = 0;                // 0: not a lead byte
        unsigned char low = 0x80, high = 0xBF; // range of the second byte
        char32_t c = lead;
        if (lead < 0x80) {
            length = 1;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            c = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            c = lead & 0x0F;
            low = lead == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
            high = lead == 0xED ? 0x9F : 0xBF; // no surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            c = lead & 0x07;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF; // nothing above U+10FFFF
        }
        std::size_t valid = 1;
        while (valid < length && p + valid < end) {
            const unsigned char b = p[valid];
            if (b < (valid == 1 ? low : 0x80) || b > (valid == 1 ? high : 0xBF))
                break;
            c = (c << 6) | (b & 0x3F);
            ++valid;
        }
        if (length == 0 || valid != length)
            c = 0xFFFD; // its longest valid beginning, or one stray byte
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F))
            c = ' ';
        appendUtf8(out, c);
        ++chars;
        p += valid;
    }
    return out;
}

void open() { store(firstLoadWait); }

void setDatabasePath(const std::string& path) {
    std::lock_guard lock(currentMutex);
    delete current.exchange(nullptr, std::memory_order_acq_rel);
    chosenPath = path;
}

bool loaded() { return store().loaded(); }

std::uint64_t changes() { return store().changes(); }

bool sync(std::chrono::milliseconds wait) { return store().sync(wait); }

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
savedFloatsNow(std::uint64_t id, const std::vector<std::string>& words) {
    std::vector<std::string> keys;
    for (const std::string& word : words)
        keys.push_back(paramKey(id, word));
    std::optional<std::vector<Value>> values = store().tryGet(keys);
    if (!values)
        return std::nullopt;
    std::vector<std::optional<float>> floats;
    for (const Value& v : *values)
        floats.push_back(asFloat(v));
    return floats;
}

std::optional<std::string> nickname(std::uint64_t id) {
    Value v = store().get(nickKey(id));
    if (auto s = std::get_if<std::string>(&v))
        return std::move(*s);
    return std::nullopt;
}

void setNickname(std::uint64_t id, const std::string& name) {
    store().put(nickKey(id), cleanNickname(name));
}

bool overlayFlag() {
    Value v = store().get("overlay");
    if (auto n = std::get_if<std::int64_t>(&v); n && (*n == 0 || *n == 1))
        return *n == 1;
    return true;
}

void setOverlayFlag(bool on) { store().put("overlay", std::int64_t{on ? 1 : 0}); }

} // namespace Settings
