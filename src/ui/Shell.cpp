/*
 * Sets up the windowed mode: first the translations, then the shared Live with the texts from ctx,
 * then the control window and the overlay, which both work on that Live. The lambdas hold ctx by
 * reference, so it must outlive the windows.
 */
#include "ui/Shell.h"

#include <QApplication>

#include "live/LiveContext.h"
#include "live/SessionRecording.h"
#include "ui/AppIcon.h"
#include "ui/ControlPanel.h"
#include "ui/Live.h"
#include "ui/OverlayWindow.h"
#include "ui/RecordRow.h"
#include "ui/Translations.h"

// The windows live until the process ends; nothing is torn down.
void startUserInterface(LiveContext& ctx) {
    // Comes before the windows are built, because tr() looks a text up at the moment it is called.
    installTranslations();
    Live& live = Live::shared(ctx);
    QApplication::setWindowIcon(appIcon());
    live.setOutputDescription(QString::fromStdString(ctx.outputDescription));
    live.setWebAddress(QString::fromStdString(ctx.webAddress));
    live.setHostLink(QString::fromStdString(ctx.hostLink));
    if (ctx.newHostLink)
        live.setHostLinkRenewer([&ctx] { return QString::fromStdString(ctx.newHostLink()); });

    // Closing the control window quits; the overlay does not count.
    QApplication::setQuitOnLastWindowClosed(true);

    auto* control = new ControlPanel(live);
    // Without a recorder the control window gets no record row.
    if (ctx.recorder != nullptr)
        control->setRecordRow(new RecordRow(*ctx.recorder, [&ctx] {
            return startSessionRecording(ctx, defaultRecordingFolder());
        }));
    control->show();
    control->raise();
    control->activateWindow();

    auto* overlay = new OverlayWindow(live);
    overlay->show();
    overlay->place();
}

void showOutputDescription(LiveContext& ctx) {
    Live::shared(ctx).setOutputDescription(QString::fromStdString(ctx.outputDescription));
}
