/*
 * Works out where session recordings go and starts them with readable channel names. The default
 * folder comes from the desktop's user-dirs.dirs text, which defaultRecordingFolder reads and
 * musicFolder parses line by line. startSessionRecording takes a snapshot of the singers' names,
 * so a later rebinding does not change what was passed to the recorder.
 */
#include "live/SessionRecording.h"

#include <array>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/Singers.h"
#include "live/LiveContext.h"
#include "live/SingerPortName.h"
#include "recording/SessionRecorder.h"
#include "settings/Settings.h"

std::string musicFolder(const std::string& home, const std::string& userDirsText) {
    std::istringstream lines(userDirsText);
    std::string line;
    std::string found;
    const std::string key = "XDG_MUSIC_DIR=";
    while (std::getline(lines, line)) {
        const auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line.compare(start, key.size(), key) != 0) {
            continue;
        }
        std::string value = line.substr(start + key.size());
        if (value.size() < 2 || value.front() != '"') {
            continue;
        }
        const auto close = value.find('"', 1);
        if (close == std::string::npos) {
            continue;
        }
        value = value.substr(1, close - 1);
        // With home "/home/ann", the value "$HOME/Songs" becomes "/home/ann/Songs"; 5 is the
        // length of "$HOME".
        if (value.rfind("$HOME", 0) == 0) {
            value = home + value.substr(5);
        } else if (value.empty() || value.front() != '/') {
            continue; // only absolute paths or $HOME-relative ones are valid
        }
        found = value; // the last assignment wins, as in the shell
    }
    // A caller appends "/" and a name, so trailing slashes go; the size check keeps a lone "/"
    // from becoming empty, which would select the fallback.
    while (found.size() > 1 && found.back() == '/') {
        found.pop_back();
    }
    return found.empty() ? home + "/Music" : found;
}

std::string defaultRecordingFolder() {
    const char* homeVar = std::getenv("HOME");
    const std::string home = homeVar != nullptr ? homeVar : "";
    const char* configVar = std::getenv("XDG_CONFIG_HOME");
    const std::string config =
        configVar != nullptr && configVar[0] == '/' ? configVar : home + "/.config";
    // A file that cannot be opened leaves the text empty, and musicFolder then falls back to the
    // Music folder under home.
    std::ifstream file(config + "/user-dirs.dirs");
    std::stringstream text;
    text << file.rdbuf();
    return musicFolder(home, text.str()) + "/Tunvoy";
}

std::string startSessionRecording(LiveContext& ctx, const std::string& folder) {
    if (ctx.recorder == nullptr) {
        return "";
    }
    std::array<std::string, singerCount> names;
    for (std::size_t slot = 0; slot < names.size() && slot < ctx.singers.size(); ++slot) {
        // Read once, so that the nickname and the hexadecimal fallback belong to the same phone
        // even if the slot is bound again meanwhile.
        const std::uint64_t id = ctx.singers[slot]->id.load();
        names[slot] = singerPortName(static_cast<std::int64_t>(slot), id,
                                     id != 0 ? Settings::nickname(id) : std::nullopt);
    }
    return ctx.recorder->start(folder, names);
}
