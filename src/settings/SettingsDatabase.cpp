#include "settings/SettingsDatabase.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <sqlite3.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "settings/Settings.h"

namespace {

using Value = SettingsDatabase::Value;
using Outcome = SettingsDatabase::Outcome;

// Text values are read from the file cut to this many bytes: enough for
// nicknameChars characters of at most four bytes, and a hand-edited value
// of megabytes is never copied.
constexpr int textBytes = 4 * static_cast<int>(Settings::nicknameChars);

bool isNickKey(const std::string& key) {
    return key.rfind("nick.", 0) == 0;
}

// Another process holds the database. SQLITE_PROTOCOL is what SQLite
// answers once it has retried for about ten seconds to get past the
// WAL-index lock bytes that another process holds.
bool isBusy(int rc) {
    const int code = rc & 0xff;
    return code == SQLITE_BUSY || code == SQLITE_LOCKED || code == SQLITE_PROTOCOL;
}

// sqlite3_step, retried while the file is busy (another process writes,
// switches to WAL or recovers it), up to busyTimeout: SQLite itself has no
// busy timeout here and reports every busy file at once.
int step(sqlite3_stmt* stmt) {
    const auto deadline = std::chrono::steady_clock::now() + SettingsDatabase::busyTimeout;
    for (;;) {
        int rc = sqlite3_step(stmt);
        if (!isBusy(rc) || std::chrono::steady_clock::now() >= deadline)
            return rc;
        sqlite3_reset(stmt);
        std::this_thread::sleep_for(SettingsDatabase::busyRetry);
    }
}

// The check's report can span lines ("*** in database main ***" and then
// one finding per line); the first finding is enough for the message.
std::string firstFinding(const std::string& report) {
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

Value column(sqlite3_stmt* stmt, int i) {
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

int bindValue(sqlite3_stmt* stmt, int i, const Value& v) {
    if (auto n = std::get_if<std::int64_t>(&v))
        return sqlite3_bind_int64(stmt, i, *n);
    if (auto d = std::get_if<double>(&v))
        return sqlite3_bind_double(stmt, i, *d);
    if (auto s = std::get_if<std::string>(&v)) {
        if (s->size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
            return SQLITE_TOOBIG;
        return sqlite3_bind_text(stmt, i, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
    }
    return sqlite3_bind_null(stmt, i);
}

} // namespace

SettingsDatabase::SettingsDatabase(std::string databaseFile) : file(std::move(databaseFile)) {}

SettingsDatabase::~SettingsDatabase() {
    close();
}

SettingsDatabase::Outcome SettingsDatabase::open() {
    if (file.empty()) {
        reason = "no home directory (neither XDG_CONFIG_HOME nor HOME is set)";
        return Outcome::failed;
    }
    std::error_code ec;
    const std::filesystem::path dir = std::filesystem::path(file).parent_path();
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        reason = ec.message();
        return Outcome::failed;
    }
    // SQLite reports a directory it cannot create its file in as a missing
    // file; say what is really in the way.
    if (access(dir.c_str(), W_OK | X_OK) != 0) {
        reason = std::strerror(errno);
        return Outcome::failed;
    }
    int rc =
        sqlite3_open_v2(file.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        reason = db ? openReason() : sqlite3_errstr(rc);
        close();
        return Outcome::failed;
    }
    sqlite3_extended_result_codes(db, 1);
    // The file is checked by reading it before anything is written to it,
    // so a file that is not a sound database is never changed.
    std::string problem;
    Outcome o = check(problem);
    if (o == Outcome::done) {
        if (!problem.empty()) {
            reason = problem;
            close();
            return Outcome::failed;
        }
        o = setUp();
    }
    if (o != Outcome::done) {
        if (o == Outcome::failed)
            reason = openReason();
        close();
    }
    return o;
}

SettingsDatabase::Outcome SettingsDatabase::setUp() {
    Outcome o = exec("PRAGMA journal_mode=WAL");
    if (o == Outcome::done)
        o = exec("PRAGMA synchronous=NORMAL");
    if (o == Outcome::done)
        o = exec("CREATE TABLE IF NOT EXISTS settings(key TEXT PRIMARY KEY NOT NULL, value)");
    if (o == Outcome::done)
        o = prepare("INSERT INTO settings(key, value) VALUES(?1, ?2) "
                    "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                    &upsert);
    if (o == Outcome::done)
        o = prepare("PRAGMA data_version", &versionQuery);
    return o;
}

void SettingsDatabase::close() {
    if (upsert)
        sqlite3_finalize(upsert);
    if (versionQuery)
        sqlite3_finalize(versionQuery);
    if (db)
        sqlite3_close_v2(db);
    upsert = nullptr;
    versionQuery = nullptr;
    db = nullptr;
}

SettingsDatabase::Outcome SettingsDatabase::readAll(Values& rows) {
    sqlite3_stmt* all = nullptr;
    const std::string limit = std::to_string(textBytes);
    Outcome o = prepare("SELECT key, CASE WHEN typeof(value) = 'text' AND "
                        "length(CAST(value AS BLOB)) > " +
                            limit + " THEN CAST(substr(CAST(value AS BLOB), 1, " + limit +
                            ") AS TEXT) ELSE value END FROM settings",
                        &all);
    if (o == Outcome::done) {
        int rc;
        while ((rc = sqlite3_step(all)) == SQLITE_ROW) {
            if (sqlite3_column_type(all, 0) != SQLITE_TEXT)
                continue;
            auto key = reinterpret_cast<const char*>(sqlite3_column_text(all, 0));
            std::string k(key, static_cast<std::size_t>(sqlite3_column_bytes(all, 0)));
            Value v = column(all, 1);
            if (auto s = std::get_if<std::string>(&v); s && isNickKey(k))
                *s = Settings::cleanNickname(*s);
            rows.emplace(std::move(k), std::move(v));
        }
        sqlite3_finalize(all);
        if (rc == SQLITE_DONE)
            return Outcome::done;
        o = isBusy(rc) ? Outcome::busy : Outcome::failed;
    }
    if (o == Outcome::failed)
        reason = sqlite3_errmsg(db);
    return o;
}

std::int64_t SettingsDatabase::movedVersion() {
    std::int64_t v = 0;
    sqlite3_reset(versionQuery);
    if (sqlite3_step(versionQuery) == SQLITE_ROW)
        v = sqlite3_column_int64(versionQuery, 0);
    sqlite3_reset(versionQuery);
    if (v != 0 && v != dataVersion) {
        const bool moved = dataVersion != 0;
        dataVersion = v;
        return moved ? v : 0;
    }
    return 0;
}

SettingsDatabase::Outcome
SettingsDatabase::write(Values& values, const std::function<void(const std::string&)>& refused) {
    Outcome o = exec("BEGIN IMMEDIATE");
    for (auto it = values.begin(); o == Outcome::done && it != values.end();) {
        sqlite3_reset(upsert);
        int rc = sqlite3_bind_text(upsert, 1, it->first.data(), static_cast<int>(it->first.size()),
                                   SQLITE_TRANSIENT);
        if (rc == SQLITE_OK)
            rc = bindValue(upsert, 2, it->second);
        if (rc != SQLITE_OK) {
            refused(it->first + ": value not stored: " + sqlite3_errstr(rc));
            sqlite3_clear_bindings(upsert);
            it = values.erase(it);
            continue;
        }
        rc = sqlite3_step(upsert);
        sqlite3_reset(upsert);
        sqlite3_clear_bindings(upsert);
        if (rc != SQLITE_DONE)
            o = isBusy(rc) ? Outcome::busy : Outcome::failed;
        ++it;
    }
    if (o == Outcome::done)
        o = exec("COMMIT");
    if (o != Outcome::done && db && !sqlite3_get_autocommit(db))
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    if (o == Outcome::failed)
        reason = sqlite3_errmsg(db);
    return o;
}

// Empty `problem` when the file is a readable database (or empty, or new);
// else why not. The database is small, so the quick check costs little.
SettingsDatabase::Outcome SettingsDatabase::check(std::string& problem) {
    sqlite3_stmt* stmt = nullptr;
    Outcome o = prepare("PRAGMA quick_check(1)", &stmt);
    if (o != Outcome::done)
        return o;
    int rc = step(stmt);
    if (rc == SQLITE_ROW) {
        auto text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        std::string result = text ? text : "";
        if (result != "ok")
            problem = "database is corrupt: " + firstFinding(result);
    } else if (isBusy(rc)) {
        o = Outcome::busy;
    } else {
        problem = openReason();
    }
    sqlite3_finalize(stmt);
    return o;
}

// sqlite3_errmsg, with the system's reason where SQLite had one.
std::string SettingsDatabase::openReason() const {
    std::string text = sqlite3_errmsg(db);
    int err = sqlite3_system_errno(db);
    int code = sqlite3_extended_errcode(db) & 0xff;
    if (err != 0 && (code == SQLITE_CANTOPEN || code == SQLITE_IOERR))
        text += std::string(" (") + std::strerror(err) + ")";
    return text;
}

SettingsDatabase::Outcome SettingsDatabase::prepare(const std::string& sql, sqlite3_stmt** stmt) {
    const auto deadline = std::chrono::steady_clock::now() + busyTimeout;
    for (;;) {
        int rc = sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, stmt, nullptr);
        if (rc == SQLITE_OK)
            return Outcome::done;
        if (!isBusy(rc))
            return Outcome::failed;
        if (std::chrono::steady_clock::now() >= deadline)
            return Outcome::busy;
        std::this_thread::sleep_for(busyRetry);
    }
}

SettingsDatabase::Outcome SettingsDatabase::exec(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    Outcome o = prepare(sql, &stmt);
    if (o != Outcome::done)
        return o;
    int rc;
    while ((rc = step(stmt)) == SQLITE_ROW) {
    }
    sqlite3_finalize(stmt);
    if (rc == SQLITE_DONE)
        return Outcome::done;
    return isBusy(rc) ? Outcome::busy : Outcome::failed;
}
