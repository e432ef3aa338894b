#include "ui/Control.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "ui/Style.h"

namespace {

// A slider that turns with the wheel only while it has the keyboard focus
// (from a click or Tab). Otherwise the wheel event goes on to the parents,
// so that the wheel scrolls the window instead of changing whatever slider
// happens to pass under the pointer.
class FocusWheelSlider : public QSlider {
  public:
    using QSlider::QSlider;

  protected:
    void wheelEvent(QWheelEvent* e) override {
        if (!hasFocus()) {
            e->ignore();
            return;
        }
        QSlider::wheelEvent(e);
    }
};

} // namespace

Control::Control(const QString& title, float lower, float upper, const QString& unit, float scale,
                 float value, std::function<void(float)> apply, QWidget* parent)
    : QWidget(parent), lower_(lower), upper_(upper), scale_(scale), unit_(unit), value_(value),
      apply_(std::move(apply)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);

    auto* top = new QHBoxLayout;
    top->setContentsMargins(0, 0, 0, 0);
    auto* titleLabel = new QLabel(title);
    top->addWidget(titleLabel);
    top->addStretch(1);
    valueLabel_ = new QLabel;
    // Digits of equal width keep the label from jittering while dragging.
    QFont digits = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    if (font().pointSizeF() > 0)
        digits.setPointSizeF(font().pointSizeF());
    valueLabel_->setFont(digits);
    QPalette dim = valueLabel_->palette();
    dim.setColor(QPalette::WindowText, Style::secondary(dim));
    valueLabel_->setPalette(dim);
    valueLabel_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    top->addWidget(valueLabel_);
    column->addLayout(top);

    slider_ = new FocusWheelSlider(Qt::Horizontal);
    slider_->setFocusPolicy(Qt::StrongFocus); // click or Tab, never the wheel
    slider_->setRange(0, steps);
    slider_->setSingleStep(steps / 100);
    slider_->setPageStep(steps / 10);
    column->addWidget(slider_);

    setValue(value);
    connect(slider_, &QSlider::valueChanged, this, &Control::moved);
}

QString Control::label(float value, float scale, const QString& unit) {
    const float shown = value * scale;
    return QString::asprintf("%lld ", static_cast<long long>(std::llround(shown))) + unit;
}

QString Control::valueText() const {
    return valueLabel_->text();
}

int Control::positionOf(float value) const {
    const double span = static_cast<double>(upper_) - lower_;
    double t = span > 0.0 ? (static_cast<double>(value) - lower_) / span : 0.0;
    t = std::clamp(t, 0.0, 1.0);
    return static_cast<int>(std::lround(t * steps));
}

void Control::setValue(float value) {
    value_ = value;
    valueLabel_->setText(label(value_, scale_, unit_));
    const QSignalBlocker quiet(slider_);
    slider_->setValue(positionOf(value_));
}

void Control::moved(int position) {
    const double t = static_cast<double>(position) / steps;
    value_ = static_cast<float>(lower_ + t * (static_cast<double>(upper_) - lower_));
    valueLabel_->setText(label(value_, scale_, unit_));
    if (apply_)
        apply_(value_);
}
