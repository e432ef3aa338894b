/*
 * Paints a disc in the colour kept from construction.
 */
#include "ui/Dot.h"

#include <QPainter>

Dot::Dot(const QColor& colour, QWidget* parent) : QWidget(parent), colour_(colour) {
    setFixedSize(10, 10);
}

void Dot::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Otherwise the painter's default pen would add an outline.
    p.setPen(Qt::NoPen);
    p.setBrush(colour_);
    p.drawEllipse(QRectF(0, 0, 10, 10));
}
