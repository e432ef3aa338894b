#pragma once

#include <QPixmap>
#include <QString>
#include <QWidget>

#include "live/QrCode.h"

// The overlay's card for guests who want to sing: "Sing with your phone",
// the QR code of the page for phones without the app and its address in
// text, on the same dark rounded background as the singer cards and as wide
// as they are. The code's modules are whole pixels, at least 5 of them a
// module (so a 1920 x 1080 screen shows it large enough to scan from
// across a room), with the quiet zone of four modules in white.
class JoinCard : public QWidget {
    Q_OBJECT
    Q_PROPERTY(qreal opacity READ opacity WRITE setOpacity)

  public:
    static constexpr int padH = 16;
    static constexpr int padV = 12;
    static constexpr int spacing = 8;
    // The code's side (quiet zone included) that the module size aims at.
    static constexpr int codeSide = 280;
    static constexpr int minModule = 5; // points per module, at least
    static constexpr int quietModules = 4;
    static constexpr int addressPixels = 15; // the address's font, shrunk to fit
    static constexpr int minAddressPixels = 10;

    explicit JoinCard(const QString& address, QWidget* parent = nullptr);

    // "Sing with your phone", in the user's language.
    static QString title();
    const QString& address() const { return address_; }
    const QrCode& code() const { return code_; }
    // Points per module for a code of `modules` modules a side, quiet zone
    // included, on a card whose content is `width` points wide.
    static int moduleFor(int modules, int width);
    int module() const { return module_; }
    // Where the code is drawn, quiet zone included, in the card's points.
    QRect codeRect() const;

    qreal opacity() const { return opacity_; }
    void setOpacity(qreal opacity);

    // The same width as a singer card.
    static int cardWidth();
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    int titleHeight() const;
    int addressHeight() const;

    QString address_;
    QrCode code_;
    int module_ = minModule;
    QFont addressFont_;
    qreal opacity_ = 1.0;
    QPixmap drawn_; // the whole card, drawn once per pixel ratio
};
