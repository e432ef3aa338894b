#include <cstdio>

#include "config/CommandLine.h"
#include "config/Offline.h"
#include "live/LiveContext.h"
#include "receiver/DescriptorLimit.h"
#include "receiver/RunLive.h"
#include "recording/RecordFile.h"
#include "settings/Settings.h"

int main(int argc, char** argv) {
    ParseResult parsed = parseCommandLine(argc, argv);
    if (parsed.usageStatus) {
        std::fputs(usageText, stdout);
        return *parsed.usageStatus;
    }
    const RunSettings& settings = parsed.settings;
    raiseDescriptorLimit();

    // Whole lines reach the output at once, so that lines printed by the
    // receiver thread and the main thread never mix.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    // Recording is best effort: a file that cannot be opened means no
    // recording, without a message. It is opened without waiting (a FIFO
    // may have no reader yet) and stays open until the process ends; its
    // writer thread starts with the live mode.
    RecordFile* recordFile = nullptr;
    if (settings.recordPath)
        recordFile = RecordFile::open(*settings.recordPath).release();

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
