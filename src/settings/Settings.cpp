#include "settings/Settings.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <pwd.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <variant>
#include <vector>

#include "settings/SettingsDatabase.h"

namespace Settings {
namespace {

constexpr const char* fileName = "org.tunvoy.receiver.settings.sqlite3";
// Settings thread: between two rounds of writing saves that met a busy
// database, and between two looks for other processes' changes.
constexpr std::chrono::milliseconds retryInterval{50};
constexpr std::chrono::milliseconds changeInterval{1000};
// How long closing a store (a new path, a test's next run) gives the
// settings thread to write what is still pending.
constexpr std::chrono::milliseconds closeWait{5000};
// How often the receiver thread tries the copy's mutex in a row.
constexpr int tries = 100;
// How long a first use of the store that open() did not start waits for
// the saved values (tests; the program always calls open()).
constexpr std::chrono::milliseconds firstUseWait{10000};

using Value = SettingsDatabase::Value;
using Values = SettingsDatabase::Values;
using Outcome = SettingsDatabase::Outcome;

std::string hex(std::uint64_t id) {
    char buf[17];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, id, 16);
    (void)ec; // 16 hex digits always fit
    return std::string(buf, end);
}

// The store: the copy, shared by every thread under its mutex, and the
// settings thread that owns the database (SettingsDatabase). The mutex is
// never held during an SQLite call.
class Store {
  public:
    // Starts the settings thread and waits at most `wait` for its first load.
    Store(std::string databaseFile, std::chrono::milliseconds wait)
        : path(databaseFile.empty() ? std::string("~/.config/tunvoy/") + fileName : databaseFile),
          database(std::move(databaseFile)) {
        settingsThread = std::thread([this] { run(); });
        std::unique_lock lock(mutex);
        progressed.wait_for(lock, wait, [this] { return copyLoaded.load(); });
    }
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    // Lets the settings thread write what is pending (at most closeWait)
    // and waits for it to end.
    ~Store() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
            closeBy = std::chrono::steady_clock::now() + closeWait;
        }
        wake.notify_all();
        settingsThread.join();
    }

    // Any thread: the value under key in the copy.
    Value get(const std::string& key) {
        std::lock_guard lock(mutex);
        auto it = copy.find(key);
        return it == copy.end() ? Value{} : it->second;
    }

    // Receiver thread: the values under keys, or none while another thread
    // holds the copy.
    std::optional<std::vector<Value>> tryGet(const std::vector<std::string>& keys) {
        // A few tries in a row (a holder keeps the mutex for a lookup or a
        // save into the copy), never a wait.
        std::unique_lock lock(mutex, std::defer_lock);
        for (int i = 0; i < tries && !lock.try_lock(); ++i) {
        }
        if (!lock.owns_lock())
            return std::nullopt;
        std::vector<Value> values;
        values.reserve(keys.size());
        for (const std::string& key : keys) {
            auto it = copy.find(key);
            values.push_back(it == copy.end() ? Value{} : it->second);
        }
        return values;
    }

    // Any thread: v under key in the copy, and handed to the settings thread.
    void put(const std::string& key, Value v) {
        {
            std::lock_guard lock(mutex);
            auto& cell = copy[key];
            if (cell != v) {
                cell = v;
                changeCount.fetch_add(1, std::memory_order_release);
            }
            if (memoryOnly)
                return;
            pending[key] = std::move(v);
            ++queued;
        }
        wake.notify_all();
    }

    bool loaded() const { return copyLoaded.load(std::memory_order_acquire); }
    std::uint64_t changes() const { return changeCount.load(std::memory_order_acquire); }

    bool sync(std::chrono::milliseconds wait) {
        std::unique_lock lock(mutex);
        const std::uint64_t target = queued;
        wake.notify_all();
        return progressed.wait_for(lock, wait, [&] { return memoryOnly || written >= target; });
    }

    // One line "settings: <path>: <reason>", every time.
    void reportLine(const std::string& reason) const {
        std::string line = "settings: " + path + ": " + reason;
        for (char& c : line)
            if (c == '\n' || c == '\r')
                c = ' ';
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }

  private:
    // The settings thread: opens the database (again and again while
    // another process keeps it busy), loads the copy, then writes saves as
    // they come and looks for other processes' changes once a second.
    void run() {
        bool open = false;
        auto nextLook = std::chrono::steady_clock::now();
        for (;;) {
            if (!open) {
                const Outcome o = database.open();
                if (o == Outcome::failed) {
                    report(database.failure());
                    return runInMemory();
                }
                open = o == Outcome::done;
            }
            if (open && !loadedFromFile) {
                const Outcome o = load();
                if (o == Outcome::failed)
                    return runInMemory();
                if (o == Outcome::done)
                    nextLook = std::chrono::steady_clock::now() + changeInterval;
            }
            if (open && loadedFromFile && std::chrono::steady_clock::now() >= nextLook) {
                nextLook = std::chrono::steady_clock::now() + changeInterval;
                if (lookForChanges() == Outcome::failed)
                    return runInMemory();
            }
            bool waiting = false; // saves that met a busy database
            if (open) {
                const Outcome o = writePending();
                if (o == Outcome::failed)
                    return runInMemory();
                waiting = o == Outcome::busy;
            }
            std::unique_lock lock(mutex);
            if (stopping)
                break;
            const bool behind = !open || !loadedFromFile || waiting;
            wake.wait_for(lock, behind ? retryInterval : changeInterval,
                          [&] { return stopping || (!waiting && !pending.empty()); });
        }
        // Stopping: what is still pending gets until closeBy.
        while (open && writePending() == Outcome::busy &&
               std::chrono::steady_clock::now() < closeBy)
            std::this_thread::sleep_for(retryInterval);
        database.close();
    }

    // Settings thread: the copy takes the file's rows, except where a save
    // of this run still waits to be written (it is newer); a key that is
    // gone from the file goes from the copy too.
    void merge(Values rows) {
        std::lock_guard lock(mutex);
        bool changed = false;
        for (auto it = copy.begin(); it != copy.end();) {
            if (!rows.count(it->first) && !pending.count(it->first) &&
                !unwritten.count(it->first)) {
                it = copy.erase(it);
                changed = true;
            } else {
                ++it;
            }
        }
        for (auto& [key, value] : rows) {
            if (pending.count(key) || unwritten.count(key))
                continue;
            auto& cell = copy[key];
            if (cell != value) {
                cell = std::move(value);
                changed = true;
            }
        }
        if (changed)
            changeCount.fetch_add(1, std::memory_order_release);
        copyLoaded = true;
        progressed.notify_all();
    }

    Outcome load() {
        Values rows;
        const Outcome o = database.readAll(rows);
        if (o == Outcome::done) {
            merge(std::move(rows));
            loadedFromFile = true;
            database.movedVersion();
        } else if (o == Outcome::failed) {
            report(database.failure());
        }
        return o;
    }

    Outcome lookForChanges() {
        if (database.movedVersion() == 0)
            return Outcome::done;
        Values rows;
        const Outcome o = database.readAll(rows);
        if (o == Outcome::done)
            merge(std::move(rows));
        else if (o == Outcome::busy)
            database.readAgainLater(); // at the next look
        else
            report(database.failure());
        return o;
    }

    // Settings thread: writes what is pending in one transaction. Busy: it
    // stays pending (saves made meanwhile win) for the next round.
    Outcome writePending() {
        std::uint64_t upTo = 0;
        {
            std::lock_guard lock(mutex);
            if (pending.empty())
                return Outcome::done;
            unwritten.swap(pending);
            upTo = queued;
        }
        const Outcome o =
            database.write(unwritten, [this](const std::string& line) { reportLine(line); });
        if (o == Outcome::failed)
            report(database.failure());
        std::lock_guard lock(mutex);
        if (o == Outcome::done) {
            written = upTo;
            progressed.notify_all();
        } else {
            for (auto& [key, value] : unwritten)
                pending.try_emplace(key, std::move(value));
        }
        unwritten.clear();
        return o;
    }

    // Settings thread: the database is unusable; the copy, with this run's
    // saves in it, serves the rest of the run.
    void runInMemory() {
        database.close();
        {
            std::lock_guard lock(mutex);
            memoryOnly = true;
            copyLoaded = true;
            pending.clear();
            progressed.notify_all();
        }
    }

    void report(const std::string& reason) {
        if (reported)
            return;
        reported = true;
        reportLine(reason);
    }

    const std::string path; // as the lines name it

    // Settings thread only.
    SettingsDatabase database;
    bool loadedFromFile = false;
    bool reported = false;
    Values unwritten; // taken from pending, being written

    // Shared under mutex, which is never held during an SQLite call.
    std::mutex mutex;
    std::condition_variable wake;       // the settings thread waits on it
    std::condition_variable progressed; // copyLoaded and written moved
    Values copy;
    Values pending;                                  // saved, not yet handed to the database
    std::chrono::steady_clock::time_point closeBy{}; // set with stopping
    std::uint64_t queued = 0;                        // saves made
    std::uint64_t written = 0;                       // of those, in the database
    std::atomic<bool> copyLoaded{false};             // set under mutex, read without it
    bool memoryOnly = false;
    bool stopping = false;
    std::atomic<std::uint64_t> changeCount{0};

    std::thread settingsThread;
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

Store& store(std::chrono::milliseconds wait = firstUseWait) {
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

// Unicode's format characters (category Cf, as of Unicode 15): invisible,
// they reorder the text around them (the bidirectional controls), hide
// within it (zero-width spaces, the word joiner, the byte-order mark, the
// soft hyphen, tag characters) or stand for things no name needs. The two
// joiners, U+200C and U+200D, are left out: they join the characters beside
// them (the parts of an emoji such as U+1F469 U+200D U+1F3A4, a Persian
// word's letters) and can neither reorder nor hide anything.
constexpr std::pair<char32_t, char32_t> formatCharacters[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
    {0x200B, 0x200B},   {0x200E, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},
    {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
};

bool isFormatCharacter(char32_t c) {
    for (const auto& [first, last] : formatCharacters)
        if (c >= first && c <= last)
            return true;
    return false;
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
        p += valid;
        if (isFormatCharacter(c))
            continue;
        // Controls, and the line and paragraph separators, which break the
        // line where a name is shown.
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029)
            c = ' ';
        appendUtf8(out, c);
        ++chars;
    }
    return out;
}

void open() {
    store(firstLoadWait);
}

void setDatabasePath(const std::string& path) {
    std::lock_guard lock(currentMutex);
    delete current.exchange(nullptr, std::memory_order_acq_rel);
    chosenPath = path;
}

bool loaded() {
    return store().loaded();
}

std::uint64_t changes() {
    return store().changes();
}

bool sync(std::chrono::milliseconds wait) {
    return store().sync(wait);
}

std::string paramKey(std::uint64_t id, const std::string& word) {
    return "dev." + hex(id) + "." + word;
}

std::string nickKey(std::uint64_t id) {
    return "nick." + hex(id);
}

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
    return base + "/tunvoy/" + fileName;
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

void setOverlayFlag(bool on) {
    store().put("overlay", std::int64_t{on ? 1 : 0});
}

bool microphonesFlag() {
    Value v = store().get("microphones");
    if (auto n = std::get_if<std::int64_t>(&v); n && (*n == 0 || *n == 1))
        return *n == 1;
    return false;
}

void setMicrophonesFlag(bool on) {
    store().put("microphones", std::int64_t{on ? 1 : 0});
}

bool joinCodeFlag() {
    Value v = store().get("joinCode");
    if (auto n = std::get_if<std::int64_t>(&v); n && (*n == 0 || *n == 1))
        return *n == 1;
    return true;
}

void setJoinCodeFlag(bool on) {
    store().put("joinCode", std::int64_t{on ? 1 : 0});
}

} // namespace Settings
