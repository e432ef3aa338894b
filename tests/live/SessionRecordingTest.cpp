// The Record button's folder: the user's XDG music directory, as
// xdg-user-dir reads it from user-dirs.dirs.

#include <gtest/gtest.h>

#include "live/SessionRecording.h"

namespace {

TEST(SessionRecording, MusicFolderFollowsUserDirs) {
    struct Case {
        const char* text;
        const char* folder;
    };
    const Case cases[] = {
        {"", "/home/u/Music"},
        {"XDG_MUSIC_DIR=\"$HOME/Musik\"\n", "/home/u/Musik"},
        {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n  XDG_MUSIC_DIR=\"/srv/audio/\"\n",
         "/srv/audio"},
        {"XDG_MUSIC_DIR=\"$HOME/A\"\nXDG_MUSIC_DIR=\"$HOME/B\"\n", "/home/u/B"}, // last wins
        {"XDG_MUSIC_DIR=\"relative/path\"\n", "/home/u/Music"},                  // not valid
        {"XDG_MUSIC_DIR=$HOME/Unquoted\n", "/home/u/Music"},
        {"XDG_MUSIC_DIR=\"$HOME/\"\n", "/home/u"}, // a disabled folder is home
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(musicFolder("/home/u", c.text), c.folder);
    }
}

} // namespace
