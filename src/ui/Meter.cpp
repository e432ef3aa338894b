/*
 * Paints one level bar: a rounded track over the full width, then a fill whose length comes from
 * fraction() and whose single colour comes from colour().
 */
#include "ui/Meter.h"

#include <QPainter>
#include <QPainterPath>

#include "ui/Style.h"

namespace {
constexpr qreal cornerRadius = 3.0;
}

Meter::Meter(QWidget* parent) : QWidget(parent) {
    setFixedHeight(10);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void Meter::setDb(float db) {
    if (db == db_)
        return;
    db_ = db;
    update();
}

double Meter::fraction(float db) {
    // -20 dB gives 60 / 80 = 0.75 of the width.
    const double f = (static_cast<double>(db) + 80.0) / 80.0;
    if (f >= 1.0)
        return 1.0;
    return f > 0.0 ? f : 0.0; // also maps a NaN to empty
}

QColor Meter::colour(float db) {
    // At exactly -3 dB the bar is still yellow.
    if (db > -3.0f)
        return Style::red;
    if (db > -12.0f)
        return Style::yellow;
    return Style::green;
}

void Meter::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const QRectF track(0, 0, width(), height());
    p.setBrush(Style::faintFill(palette()));
    p.drawRoundedRect(track, cornerRadius, cornerRadius);
    const double w = track.width() * fraction(db_);
    // An empty level, NaN included, leaves just the track.
    if (w <= 0.0)
        return;
    p.setBrush(colour(db_));
    p.drawRoundedRect(QRectF(0, 0, w, track.height()), cornerRadius, cornerRadius);
}
