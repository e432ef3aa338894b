#include <cstdio>

#include "app/CommandLine.h"
#include "app/LiveContext.h"
#include "app/Offline.h"
#include "receiver/RunLive.h"
#include "settings/Settings.h"

int main(int argc, char** argv) {
    ParseResult parsed = parseCommandLine(argc, argv);
    if (parsed.usageStatus) {
        std::fputs(usageText, stdout);
        return *parsed.usageStatus;
    }
    const RunSettings& settings = parsed.settings;

    // Whole lines reach the output at once, so that lines printed by the
    // receiver thread and the main thread never mix.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    // Recording is best effort: a file that cannot be opened means no
    // recording, without a message. The stream stays open, fully buffered,
    // until the process ends.
    std::FILE* recordFile = nullptr;
    if (settings.recordPath)
        recordFile = std::fopen(settings.recordPath->c_str(), "ab");

    // The settings store lives in the user's config directory; it opens on
    // first use (never in offline mode).
    Settings::setDatabasePath(Settings::databasePath());

    // The singers exist in both modes. The context is never destroyed: in
    // live mode the receiver and audio threads use it until the process ends,
    // even after the main loop returns.
    static LiveContext* context = new LiveContext(settings, recordFile);

    if (settings.processIn && settings.processOut)
        return runOffline(settings);
    return runLive(*context, argc, argv);
}
