#include "ui/SingerCard.h"

#include <algorithm>
#include <cmath>

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>

#include "base/SingerColours.h"

namespace {

// Fills a rounded bar. A corner under one point is below what a pixel can
// show as a curve: such a bar is drawn as a body and two end caps, each cap
// narrowed so that its area is that of the rounded end (the four quarter-
// circle cut-outs taken away), which gives the same antialiased coverage.
// Rectangles take the painter's fast path; flattening the curved outline of
// 150 bars per card 30 times a second would cost several times as much.
void fillBar(QPainter& p, const QRectF& r, qreal radius) {
    const qreal k = std::min({radius, r.width() / 2.0, r.height() / 2.0});
    if (k >= 1.0) {
        p.drawRoundedRect(r, k, k);
        return;
    }
    const qreal capWidth = r.width() - k * (2.0 - M_PI / 2.0);
    const qreal capLeft = r.center().x() - capWidth / 2.0;
    p.drawRect(QRectF(r.left(), r.top() + k, r.width(), r.height() - 2.0 * k));
    p.drawRect(QRectF(capLeft, r.top(), capWidth, k));
    p.drawRect(QRectF(capLeft, r.bottom() - k, capWidth, k));
}

} // namespace

SingerCard::SingerCard(const SingerRow& row, QWidget* parent) : QWidget(parent), row_(row) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFont(nameFont());
    resize(sizeHint());
}

QFont SingerCard::nameFont() {
    QFont f;
    f.setFamilies({QStringLiteral("SF Pro Rounded"), QStringLiteral("Nunito"),
                   QStringLiteral("Varela Round"), QStringLiteral("M PLUS Rounded 1c"),
                   QStringLiteral("Arial Rounded MT Bold"), QStringLiteral("DejaVu Sans"),
                   QStringLiteral("Sans Serif")});
    f.setPixelSize(17); // 17 points of the layout, like every other size here
    f.setWeight(QFont::Bold);
    return f;
}

void SingerCard::paintBackground(QPainter& p, const QRectF& r) {
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    QColor grey = QColor::fromRgbF(0.08f, 0.08f, 0.08f);
    grey.setAlphaF(0.85f);
    p.setBrush(grey);
    p.drawPath(outline(r));
}

QPainterPath SingerCard::outline(const QRectF& r) {
    QPainterPath path;
    path.addRoundedRect(r, cornerRadius, cornerRadius);
    return path;
}

void SingerCard::setRow(const SingerRow& row) {
    if (row.name != row_.name)
        nameText_ = QStaticText(); // laid out again at the next paint
    row_ = row;
    update();
}

void SingerCard::setOpacity(qreal opacity) {
    opacity_ = opacity;
    update();
}

// The name's frame is flexible up to 110 points, and the 380-point overlay
// always offers it more (380 - 2 x 16 - 12 - 200 = 136): it is 110 points
// wide whatever the name, so every card has the same width.
QSize SingerCard::sizeHint() const {
    const int nameHeight = QFontMetrics(font()).height();
    const int content = std::max(nameHeight, waveHeight);
    return {padH + nameMaxWidth + gap + waveWidth + padH, padV + content + padV};
}

std::vector<WaveBar> SingerCard::bars(const std::vector<float>& wave, double w, double h) {
    std::vector<WaveBar> out;
    const std::size_t n = wave.size();
    if (n == 0)
        return out;
    out.reserve(n);
    const double step = w / static_cast<double>(n);
    const double barWidth = std::max(step - 1.0, 1.0);
    const double radius = step / 2.0;
    for (std::size_t i = 0; i < n; ++i) {
        // Peaks are magnitudes; anything not above 0 (a NaN too) is silence.
        const double v = wave[i] > 0.0f ? static_cast<double>(wave[i]) : 0.0;
        const double barHeight = std::max(std::sqrt(std::min(v, 1.0)) * h, 1.5);
        WaveBar bar;
        bar.rect =
            QRectF(step * static_cast<double>(i), h / 2.0 - barHeight / 2.0, barWidth, barHeight);
        bar.radius = radius;
        bar.hue = 0.53 - 0.12 * std::min(2.0 * v, 1.0);
        bar.opacity = 0.25 + 0.75 * static_cast<double>(i) / static_cast<double>(n);
        out.push_back(bar);
    }
    return out;
}

void SingerCard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(opacity_);
    p.setPen(Qt::NoPen);

    // The background only changes with the card's size: drawn once into a
    // pixmap, then copied.
    const qreal ratio = devicePixelRatioF();
    if (background_.size() != size() * ratio || background_.devicePixelRatio() != ratio) {
        background_ = QPixmap(size() * ratio);
        background_.setDevicePixelRatio(ratio);
        background_.fill(Qt::transparent);
        QPainter bg(&background_);
        paintBackground(bg, QRectF(rect()));
    }
    p.drawPixmap(0, 0, background_);

    const int contentTop = padV;
    const int contentHeight = height() - 2 * padV;
    if (!row_.name.isEmpty()) {
        if (nameText_.text().isEmpty()) {
            const QString shown =
                QFontMetrics(font()).elidedText(row_.name, Qt::ElideRight, nameMaxWidth);
            nameText_.setText(shown);
            nameText_.setTextFormat(Qt::PlainText);
            nameText_.prepare(QTransform(), font());
        }
        // The slot's colour, which its guest's page shows too.
        const auto slot = static_cast<std::size_t>(row_.slot);
        p.setPen(QColor::fromRgb(slot < singerColours.size() ? singerColours[slot] : 0xffffffu));
        p.setFont(font());
        const QSizeF size = nameText_.size();
        p.drawStaticText(QPointF(padH, contentTop + (contentHeight - size.height()) / 2.0),
                         nameText_);
        p.setPen(Qt::NoPen);
    }

    const QPointF origin(padH + nameMaxWidth + gap,
                         contentTop + (contentHeight - waveHeight) / 2.0);
    for (const WaveBar& bar : bars(row_.wave, waveWidth, waveHeight)) {
        QColor c = QColor::fromHsvF(static_cast<float>(bar.hue), 0.8f, 1.0f);
        c.setAlphaF(static_cast<float>(bar.opacity));
        p.setBrush(c);
        fillBar(p, bar.rect.translated(origin), bar.radius);
    }
}
