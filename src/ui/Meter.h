#pragma once

#include <QWidget>

// A level bar 10 points high over the width it is given: -80 dB and below
// empty, 0 dB and above full; red above -3 dB, yellow above -12 dB, else green.
class Meter : public QWidget {
    Q_OBJECT

  public:
    explicit Meter(QWidget* parent = nullptr);

    float db() const { return db_; }
    void setDb(float db);

    // Filled fraction of the width for a level, 0..1.
    static double fraction(float db);
    static QColor colour(float db);

    QSize sizeHint() const override { return {120, 10}; }
    QSize minimumSizeHint() const override { return {20, 10}; }

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    float db_ = -100.0f;
};
