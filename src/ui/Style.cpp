/*
 * Derives shared text colours and fonts from the caller's palette and font by changing copies, so
 * the results follow the caller's theme and size.
 */
#include "ui/Style.h"

namespace Style {

QColor secondary(const QPalette& palette) {
    QColor c = palette.color(QPalette::WindowText);
    c.setAlphaF(0.55f);
    return c;
}

QColor faintFill(const QPalette& palette) {
    QColor c = palette.color(QPalette::WindowText);
    c.setAlphaF(0.1f);
    return c;
}

namespace {

QFont scaled(const QFont& base, double factor, bool bold) {
    QFont f = base;
    // A font sized in pixels reports a point size of -1; its pixel size is scaled and rounded
    // instead: 13 px at 0.85 gives 11.
    if (f.pointSizeF() > 0)
        f.setPointSizeF(f.pointSizeF() * factor);
    else
        f.setPixelSize(static_cast<int>(f.pixelSize() * factor + 0.5));
    f.setBold(bold);
    return f;
}

} // namespace

QFont headline(const QFont& base) {
    return scaled(base, 1.25, true);
}
QFont caption(const QFont& base) {
    return scaled(base, 0.92, false);
}
QFont smallCaption(const QFont& base) {
    return scaled(base, 0.85, false);
}

} // namespace Style
