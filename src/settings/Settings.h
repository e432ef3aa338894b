#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The per-phone settings store: one SQLite database at the path its creator
// gives to setDatabasePath(), opened on first use. Safe to call from the
// receiver thread and the main thread at the same time. While another
// process holds the database, saves are kept pending and written once it is
// free again. When the database cannot be opened, read or written, one line
// is printed and values are kept in memory instead.
namespace Settings {

// Main thread, before any other thread uses the store: the database file
// that the store opens on its next use (its directory is created then; an
// empty path runs in memory with the no-home line). A call closes the store
// opened before, so that tests give each case its own file. Without any
// call, the store opens databasePath().
void setDatabasePath(const std::string& path);
// Main thread: opens the store now rather than on first use, so that no
// other thread ever waits for the opening.
void open();

// "dev." + hex(id) + "." + word, hex in lowercase without leading zeros.
std::string paramKey(std::uint64_t id, const std::string& word);
// "nick." + hex(id).
std::string nickKey(std::uint64_t id);

// The float saved for phone id under `word`; none when nothing (or no
// number) is saved.
std::optional<float> savedFloat(const std::string& word, std::uint64_t id);
// Receiver thread: the floats saved for phone id under `words` (none for a
// word with nothing saved), or none at all when the database stays busy
// for `wait` (another process holds it). Waits at most `wait` plus one try.
std::optional<std::vector<std::optional<float>>>
savedFloatsBriefly(std::uint64_t id, const std::vector<std::string>& words,
                   std::chrono::microseconds wait);
// Writes the saves that a busy database kept pending, if it is free now.
// Any thread; the main thread calls it once a second.
void flush();
void save(std::uint64_t id, const std::string& word, float value);
std::optional<std::string> nickname(std::uint64_t id);
void setNickname(std::uint64_t id, const std::string& name);
// True when nothing (or no boolean) is stored under "overlay".
bool overlayFlag();
void setOverlayFlag(bool on);

// Path of the database file: ${XDG_CONFIG_HOME:-$HOME/.config}/tunvoy/...
// (the password database's home when HOME is unset; empty when there is no
// home at all, and the store then runs in memory).
std::string databasePath();

} // namespace Settings
