#pragma once

#include <QString>
#include <QWidget>

#include "live/QrCode.h"

// A QR code of a text, dark modules on white with its quiet zone of four
// modules, drawn with whole-pixel modules in a square of about `side`
// points: large enough to scan from a few metres off a laptop's screen.
class QrView : public QWidget {
    Q_OBJECT

  public:
    explicit QrView(const QString& text, int side = 280, QWidget* parent = nullptr);
    const QrCode& code() const { return code_; }

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    QrCode code_;
    int module_ = 1; // points per module
};
