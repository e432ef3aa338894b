#pragma once

#include <functional>

#include <QString>
#include <QWidget>

class QLabel;
class QSlider;

// One labelled continuous slider: the title and the value label above, the
// slider below. The value is kept as a float in the control's own unit; the
// scale only changes the number shown. apply runs after every change made
// with the slider, also while it is dragged, and never otherwise. The wheel
// moves the slider only while it has the keyboard focus.
class Control : public QWidget {
    Q_OBJECT

  public:
    // Slider positions per range: fine enough that a drag moves the value
    // smoothly (well below one pixel of slider travel).
    static constexpr int steps = 10000;

    Control(const QString& title, float lower, float upper, const QString& unit, float scale,
            float value, std::function<void(float)> apply, QWidget* parent = nullptr);

    float value() const { return value_; }
    // Shows a value without applying it.
    void setValue(float value);
    QString valueText() const;
    QSlider* slider() const { return slider_; }

    // n = round(value × scale) in single precision, halves away from zero.
    static QString label(float value, float scale, const QString& unit);

  private:
    void moved(int position);
    int positionOf(float value) const;

    float lower_, upper_, scale_;
    QString unit_;
    float value_;
    std::function<void(float)> apply_;
    QLabel* valueLabel_;
    QSlider* slider_;
};
