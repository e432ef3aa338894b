#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <variant>

struct sqlite3;
struct sqlite3_stmt;

// The settings store's SQLite file: one table settings(key TEXT PRIMARY KEY
// NOT NULL, value) in WAL mode, opened, checked, read whole and written in
// transactions of upserts. Every call may wait on SQLite (for another
// process that holds the file, at most busyTimeout per step) and is made by
// the settings thread only: an object of this class belongs to that thread.
//
// A call that fails (failed) leaves in failure() the reason for the one line
// the store prints; a busy one (another process holds the file) leaves the
// database as it was, to be tried again.
class SettingsDatabase {
  public:
    // One stored value with SQLite's own types: NULL (or a BLOB, which no
    // reader accepts), INTEGER, REAL or TEXT. The store's copy keeps the
    // same types so that a run without a database behaves like one with it.
    using Value = std::variant<std::monostate, std::int64_t, double, std::string>;
    using Values = std::map<std::string, Value>;

    enum class Outcome { done, busy, failed };

    // How long one step waits for another process that holds the database
    // before it gives up for now (and the caller tries again later).
    static constexpr std::chrono::milliseconds busyTimeout{2000};
    static constexpr std::chrono::milliseconds busyRetry{2};

    // file: the database's path; empty: there is no home for it (open()
    // fails with the no-home reason).
    explicit SettingsDatabase(std::string file);
    SettingsDatabase(const SettingsDatabase&) = delete;
    SettingsDatabase& operator=(const SettingsDatabase&) = delete;
    ~SettingsDatabase();

    // Opens the database (its directory is created first) and checks it by
    // reading it before anything is written, so that a file that is not a
    // sound database is never changed; then sets it up (WAL, the table, the
    // statements). Not done: closed again.
    Outcome open();
    void close();

    // Every row of the table whose key is text. Text values are read cut to
    // the bytes of the longest nickname (Settings::nicknameChars characters
    // of four bytes), so that a hand-edited value of megabytes is never
    // copied; nicknames are cleaned (Settings::cleanNickname).
    Outcome readAll(Values& rows);
    // PRAGMA data_version, which moves when another connection commits: its
    // new value when it moved since the last call, else (also the first
    // time, and when it cannot be read now) 0.
    std::int64_t movedVersion();
    // The next movedVersion() counts as moved (a read of the changes met a
    // busy file and must be made again).
    void readAgainLater() { dataVersion = -1; }
    // Writes values in one transaction. A value SQLite refuses to bind is
    // never stored as something else (a NULL): it is taken out of values
    // and its line ("<key>: value not stored: <reason>") handed to refused
    // at once, and the value saved before stays in the file. Not done:
    // rolled back.
    Outcome write(Values& values, const std::function<void(const std::string&)>& refused);

    // Why the last call that failed did.
    const std::string& failure() const { return reason; }

  private:
    Outcome check(std::string& problem);
    Outcome setUp();
    Outcome prepare(const std::string& sql, sqlite3_stmt** stmt);
    Outcome exec(const char* sql);
    std::string openReason() const;

    const std::string file;
    sqlite3* db = nullptr;
    sqlite3_stmt* upsert = nullptr;
    sqlite3_stmt* versionQuery = nullptr;
    std::int64_t dataVersion = 0;
    std::string reason;
};
