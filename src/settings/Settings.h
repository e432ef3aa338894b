#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The per-phone settings store: one SQLite database at the path its creator
// gives to setDatabasePath(), and an in-memory copy of it that every read
// answers from. A settings thread of the store's own makes every SQLite call
// (through settings/SettingsDatabase.h): it opens the database, loads the
// copy, writes the saves handed to it, and once a second looks whether
// another process changed the file (then it loads the copy again). No other thread ever waits on
// SQLite or on a lock held during an SQLite call: reads and saves take the copy's mutex, which is
// held only for work in memory, and the receiver thread only tries it. While another process holds
// the database, saves wait in memory (where reads find them) and are written once it is free again.
// When the database cannot be opened, read or written, one line is printed and the values are kept
// in memory for the rest of the run.
namespace Settings {

// Main thread, before any other thread uses the store: the database file
// that the store opens on its next use (its directory is created then; an
// empty path runs in memory with the no-home line). A call closes the store
// opened before, once its settings thread has written what it can (as at
// the end of a run), so that tests give each case its own file and can
// stand for the next run. Without any call, the store opens databasePath().
// A first use that open() did not come before waits for the saved values
// (at most 10 s).
void setDatabasePath(const std::string& path);
// Main thread: starts the store now rather than on first use, and waits
// for its saved values at most firstLoadWait (a database that another
// process holds longer comes in later; loaded() tells).
void open();
constexpr std::chrono::milliseconds firstLoadWait{1000};

// Whether the copy holds what the database had (or the store runs in
// memory). Never waits.
bool loaded();
// Grows whenever a value in the copy changes (a save, a nickname, another
// process's change read from the file). Never waits.
std::uint64_t changes();
// Main thread, at the end of a run and in tests: waits at most `wait` until
// every save made so far is in the database (true), or the store runs in
// memory (true as well: there is nothing left to write).
bool sync(std::chrono::milliseconds wait);

// "dev." + hex(id) + "." + word, hex in lowercase without leading zeros.
std::string paramKey(std::uint64_t id, const std::string& word);
// "nick." + hex(id).
std::string nickKey(std::uint64_t id);

// A nickname as the store keeps it: ill-formed UTF-8 becomes U+FFFD, control
// characters (C0, DEL, C1) and the line and paragraph separators become
// spaces, format characters (Unicode's category Cf: the bidirectional
// controls, zero-width spaces, the byte-order mark, the soft hyphen, tags;
// not the joiners U+200C and U+200D) are left out, and it is cut to its
// first nicknameChars characters.
std::string cleanNickname(const std::string& name);
constexpr std::size_t nicknameChars = 64;

// Receiver thread: the floats saved for phone id under `words` (none for a
// word with nothing, or no number, saved), or none at all when the copy is
// in use by another thread at this moment. Only tries the copy's mutex:
// never waits.
std::optional<std::vector<std::optional<float>>>
savedFloatsNow(std::uint64_t id, const std::vector<std::string>& words);
// In the copy at once; the settings thread writes it to the database.
void save(std::uint64_t id, const std::string& word, float value);
std::optional<std::string> nickname(std::uint64_t id);
// Saves cleanNickname(name).
void setNickname(std::uint64_t id, const std::string& name);
// True when nothing (or no boolean) is stored under "overlay".
bool overlayFlag();
void setOverlayFlag(bool on);
// The control window's "Singers as microphones for games": false when
// nothing (or no boolean) is stored under "microphones".
bool microphonesFlag();
void setMicrophonesFlag(bool on);
// The control window's "Show the join code on the TV": true when nothing
// (or no boolean) is stored under "joinCode".
bool joinCodeFlag();
void setJoinCodeFlag(bool on);

// Path of the database file: ${XDG_CONFIG_HOME:-$HOME/.config}/tunvoy/...
// (the password database's home when HOME is unset; empty when there is no
// home at all, and the store then runs in memory).
std::string databasePath();

} // namespace Settings
