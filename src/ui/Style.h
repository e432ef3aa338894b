#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>

// The few named colours and text styles that the windows share.
namespace Style {

inline const QColor red{255, 59, 48};
inline const QColor orange{255, 149, 0};
inline const QColor yellow{255, 204, 0};
inline const QColor green{52, 199, 89};

// Dimmed text: the palette's text colour at reduced opacity.
QColor secondary(const QPalette& palette);
// The faintest fill, for tracks behind bars.
QColor faintFill(const QPalette& palette);

QFont headline(const QFont& base);
QFont caption(const QFont& base);
QFont smallCaption(const QFont& base);

} // namespace Style
