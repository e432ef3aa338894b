/*
 * Encodes the text once, fixes the widget's size from the module count, then paints the dark
 * modules as black squares over white.
 */
#include "ui/QrView.h"

#include <algorithm>

#include <QPainter>

namespace {
constexpr int quietModules = 4;
}

QrView::QrView(const QString& text, int side, QWidget* parent)
    : QWidget(parent), code_(QrCode::encode(text.toStdString())) {
    const int modules = code_.size + 2 * quietModules;
    // Rounded down to whole points, at least 1: 33 modules in 280 points give 8, so the widget is
    // 264 wide.
    module_ = std::max(1, side / std::max(1, modules));
    setFixedSize(modules * module_, modules * module_);
}

void QrView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
    for (int y = 0; y < code_.size; ++y)
        for (int x = 0; x < code_.size; ++x)
            if (code_.at(x, y))
                p.fillRect((x + quietModules) * module_, (y + quietModules) * module_, module_,
                           module_, Qt::black);
}
