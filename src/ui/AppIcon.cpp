#include "ui/AppIcon.h"

QIcon appIcon() {
    // Drawn from the SVG by Qt's SVG icon engine, at every size asked for.
    return QIcon(QStringLiteral(":/icons/org.tunvoy.Receiver.svg"));
}
