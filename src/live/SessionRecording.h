#pragma once

#include <string>

struct LiveContext;

// The user's music folder as xdg-user-dir MUSIC tells it: XDG_MUSIC_DIR in
// the user-dirs.dirs text (a value in double quotes, "$HOME" at its start
// standing for home), else home + "/Music". Pure.
std::string musicFolder(const std::string& home, const std::string& userDirsText);

// Where the Record button records: musicFolder() + "/Tunvoy", reading
// $XDG_CONFIG_HOME/user-dirs.dirs (~/.config when unset) and $HOME. Any
// thread.
std::string defaultRecordingFolder();

// Main thread: starts ctx.recorder on a new file in `folder`, naming the
// channels after the singers' nicknames (or their slots) at this moment.
// Returns the file's path, or "" when it did not start (the recorder has
// said why).
std::string startSessionRecording(LiveContext& ctx, const std::string& folder);
