#pragma once

#include <QColor>
#include <QWidget>

// A filled circle of 10 by 10 points.
class Dot : public QWidget {
    Q_OBJECT

  public:
    explicit Dot(const QColor& colour, QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    QColor colour_;
};
