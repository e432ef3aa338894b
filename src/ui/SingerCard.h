#pragma once

#include <vector>

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QRectF>
#include <QStaticText>
#include <QWidget>

#include "ui/SingerRow.h"

// One rounded bar of the waveform drawing, in the drawing area's coordinates
// (y grows downwards).
struct WaveBar {
    QRectF rect;
    qreal radius;
    double hue;     // fraction of the colour circle; saturation 0.8, brightness 1
    double opacity; // 0.25 for the oldest point up to nearly 1 for the newest
};

// An overlay card: the singer's name in its slot's colour (singerColours) and a
// live waveform of the most recent points, on a dark, slightly see-through
// rounded background.
class SingerCard : public QWidget {
    Q_OBJECT
    Q_PROPERTY(qreal opacity READ opacity WRITE setOpacity)

  public:
    static constexpr int waveWidth = 200;
    static constexpr int waveHeight = 44;
    static constexpr int nameMaxWidth = 110;
    static constexpr int gap = 12;
    static constexpr int padH = 16;
    static constexpr int padV = 10;
    static constexpr qreal cornerRadius = 16.0;

    explicit SingerCard(const SingerRow& row, QWidget* parent = nullptr);

    std::uint64_t id() const { return row_.id; }
    const SingerRow& row() const { return row_; }
    void setRow(const SingerRow& row);

    qreal opacity() const { return opacity_; }
    void setOpacity(qreal opacity);

    // The waveform bars of `wave` in an area of width w and height h.
    static std::vector<WaveBar> bars(const std::vector<float>& wave, double w, double h);
    // The name's font: rounded where such a face is installed, bold, 17 points.
    static QFont nameFont();
    // The card's rounded outline for a card that covers `r`.
    static QPainterPath outline(const QRectF& r);
    // Paints the cards' translucent dark background in that outline.
    static void paintBackground(QPainter& p, const QRectF& r);

    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    SingerRow row_;
    qreal opacity_ = 1.0;
    QStaticText nameText_; // the shown name, laid out once per name
    QPixmap background_;   // the rounded card, drawn once per size
};
