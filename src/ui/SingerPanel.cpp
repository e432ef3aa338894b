/*
 * Shows one phone's name, meter, status lines and a foldable set of voice controls, and ties those
 * controls to the singer's parameter cells in both directions. A change by the user goes through a
 * saver() function, which sets the cell and saves it; a change made elsewhere reaches the widgets
 * through followCells(). New figures arrive with setRow(), and showStatus() turns them into text
 * with the static text functions. The panel keeps references to the Live and the Singer, so both
 * must outlive it.
 */
#include "ui/SingerPanel.h"

#include <cmath>
#include <cstdio>

#include <QApplication>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPropertyAnimation>
#include <QSignalBlocker>
#include <QSlider>
#include <QStringList>
#include <QToolButton>
#include <QVBoxLayout>

#include "audio/Singer.h"
#include "live/PhoneSettings.h"
#include "ui/Control.h"
#include "ui/Dot.h"
#include "ui/Live.h"
#include "ui/Meter.h"
#include "ui/Style.h"

namespace {

constexpr int foldMs = 250;

float switchValue(bool on) {
    return on ? 1.0f : 0.0f;
}

// What a control does with a new value: sets the phone's cell and saves it.
std::function<void(float)> saver(ChainParams& cells, std::uint64_t phone,
                                 Param ChainParams::*cell) {
    // The phone's id and the member pointer are copied, but the cells are held by reference: the
    // function must not be called once they are gone.
    return [&cells, phone, cell](float v) { PhoneSettings::save(cells, phone, cell, v); };
}

// A thin chevron pointing up or down, in the text colour.
QIcon chevronIcon(bool up, const QColor& colour) {
    // Drawn in points on a pixmap with the application's pixel ratio, so the icon stays sharp: at
    // a ratio of 2 the 14 points are 28 pixels.
    const qreal ratio = qApp->devicePixelRatio();
    QPixmap pix(QSize(14, 14) * ratio);
    pix.setDevicePixelRatio(ratio);
    pix.fill(Qt::transparent);
    QPainter p(&pix);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(colour, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // y grows downwards, so the upward chevron has its tip at the smaller y: 4.5 against 9.0 for
    // its ends.
    const qreal top = up ? 9.0 : 5.0, tip = up ? 4.5 : 9.5;
    const QPointF points[] = {{2.5, top}, {7.0, tip}, {11.5, top}};
    p.drawPolyline(points, 3);
    return QIcon(pix);
}

} // namespace

SingerPanel::SingerPanel(Live& live, const SingerRow& row, Singer& singer, QWidget* parent)
    : QWidget(parent), live_(live), singer_(singer), row_(row) {
    ChainParams& cells = singer_.params;
    const std::uint64_t phone = row_.id;

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    header->addWidget(new Dot(Style::green), 0, Qt::AlignVCenter);
    nickname_ = new QLineEdit(row_.name);
    nickname_->setPlaceholderText(tr("Nickname"));
    nickname_->setFixedWidth(130);
    header->addWidget(nickname_, 0, Qt::AlignVCenter);
    meter_ = new Meter;
    meter_->setDb(row_.outDb);
    header->addWidget(meter_, 1, Qt::AlignVCenter);
    chevron_ = new QToolButton;
    chevron_->setAutoRaise(true);
    chevron_->setIcon(chevronIcon(true, palette().color(QPalette::WindowText)));
    chevron_->setIconSize(QSize(14, 14));
    // The Tab key reaches the button, but a click on it leaves the keyboard focus where it was.
    chevron_->setFocusPolicy(Qt::TabFocus);
    header->addWidget(chevron_, 0, Qt::AlignVCenter);
    column->addLayout(header);

    status_ = new QLabel;
    status_->setFont(Style::caption(font()));
    status_->setContentsMargins(18, 0, 0, 0);
    column->addWidget(status_);
    feedback_ = new QLabel;
    feedback_->setFont(Style::caption(font()));
    feedback_->setContentsMargins(18, 0, 0, 0);
    {
        QPalette pal = feedback_->palette();
        pal.setColor(QPalette::WindowText, Style::orange);
        feedback_->setPalette(pal);
    }
    column->addWidget(feedback_);
    micDelay_ = new QLabel;
    micDelay_->setFont(Style::caption(font()));
    micDelay_->setContentsMargins(18, 0, 0, 0);
    {
        QPalette pal = micDelay_->palette();
        pal.setColor(QPalette::WindowText, Style::secondary(pal));
        micDelay_->setPalette(pal);
    }
    column->addWidget(micDelay_);
    // Fills the three labels from row_, so it has to come after all of them exist.
    showStatus();

    // The controls sit in a widget of their own, so that the fold only has to animate one maximum
    // height.
    controls_ = new QWidget;
    auto* list = new QVBoxLayout(controls_);
    list->setContentsMargins(0, 0, 0, 0);
    list->setSpacing(12);

    volume_ = new Control(tr("Voice volume"), -12.0f, 36.0f, tr("dB"), 1.0f, cells.volumeDb.get(),
                          saver(cells, phone, &ChainParams::volumeDb));
    // This cell runs from 0 to 1 and is given a factor of 100 for its % unit; the reverb's cell
    // below already runs from 0 to 100 and has a factor of 1.
    level_ = new Control(tr("Auto-level (sing from farther away)"), 0.0f, 1.0f, tr("%"), 100.0f,
                         cells.level.get(), saver(cells, phone, &ChainParams::level));
    // "&&" shows one ampersand; a single one would mark a keyboard shortcut.
    gateOn_ = new QCheckBox(tr("Noise filter: mute breaths, room noise && phone taps"));
    // A switch is stored in a float cell as 0 or 1 (switchValue); above 0.5 reads as on.
    gateOn_->setChecked(cells.gateOn.get() > 0.5f);
    gate_ =
        new Control(tr("Noise filter threshold (mutes everything below)"), -80.0f, -20.0f, tr("dB"),
                    1.0f, cells.gateDb.get(), saver(cells, phone, &ChainParams::gateDb));
    gate_->setEnabled(gateOn_->isChecked());
    Singer* s = &singer_;
    reverb_ = new Control(tr("Reverb"), 0.0f, 100.0f, tr("%"), 1.0f, cells.reverb.get(),
                          [s, save = saver(cells, phone, &ChainParams::reverb)](float v) {
                              // applyReverb() is given no value, so the cell must hold the new one
                              // before the call.
                              save(v);
                              s->applyReverb();
                          });
    lowCut_ = new QCheckBox(tr("Cut thumps, taps && breath pops (low cut 110 Hz)"));
    lowCut_->setChecked(cells.lowCut.get() > 0.5f);
    stopHowl_ = new QCheckBox(tr("Stop feedback howl"));
    stopHowl_->setChecked(cells.stopHowl.get() > 0.5f);
    stopHowl_->setToolTip(tr("Finds a feedback howl and cuts it out with a narrow notch. Off "
                             "until you turn it on: now and then it still cuts into a sung note."));

    // The boxes are connected only after they got their first state, so showing the stored values
    // does not save them again.
    connect(gateOn_, &QCheckBox::toggled, this,
            [this, save = saver(cells, phone, &ChainParams::gateOn)](bool on) {
                save(switchValue(on));
                gate_->setEnabled(on);
            });
    connect(lowCut_, &QCheckBox::toggled, this,
            [save = saver(cells, phone, &ChainParams::lowCut)](bool on) { save(switchValue(on)); });
    connect(
        stopHowl_, &QCheckBox::toggled, this,
        [save = saver(cells, phone, &ChainParams::stopHowl)](bool on) { save(switchValue(on)); });

    list->addWidget(volume_);
    list->addWidget(level_);
    list->addWidget(gateOn_);
    list->addWidget(gate_);
    list->addWidget(reverb_);
    list->addWidget(lowCut_);
    list->addWidget(stopHowl_);
    column->addWidget(controls_);

    // textEdited comes only from the user's typing, not from setText(), so a name that setRow()
    // shows is not sent back as a rename.
    connect(nickname_, &QLineEdit::textEdited, this,
            [this](const QString& text) { live_.rename(row_.id, text); });

    fold_ = new QPropertyAnimation(controls_, "maximumHeight", this);
    fold_->setDuration(foldMs);
    fold_->setEasingCurve(QEasingCurve::InOutQuad);
    // Runs only when a fold reaches its end. Once open, the limit is lifted so that the controls
    // can take the height they need. Once closed, they are hidden, because a visible widget of
    // height 0 would still cost the column its spacing of 12 points.
    connect(fold_, &QPropertyAnimation::finished, this, [this] {
        if (open_)
            controls_->setMaximumHeight(QWIDGETSIZE_MAX);
        else
            controls_->hide();
    });
    connect(chevron_, &QToolButton::clicked, this, [this] { setOpen(!open_); });
}

QString SingerPanel::statusText(double bufferMs, std::int64_t dropouts, std::int64_t concealed) {
    // The C library's printf, not QString::asprintf: Qt rounds an exact half
    // up (12.5 -> "13"), printf to the nearest even digit (12.5 -> "12").
    char ms[330]; // room for any double with no decimals
    std::snprintf(ms, sizeof ms, "%.0f", bufferMs);
    //: The status line under a phone's name: the Wi-Fi buffer in
    //: milliseconds (%1), the dropouts of the last second (%2) and the lost
    //: or late packets whose hole was filled in the last second (%3).
    return tr("Wi-Fi buffer %1 ms \u00b7 dropouts %2/s \u00b7 concealed %3/s")
        .arg(QString::fromUtf8(ms), QString::number(static_cast<long long>(dropouts)),
             QString::number(static_cast<long long>(concealed)));
}

QString SingerPanel::feedbackText(const std::vector<float>& notchedHz, float gainDb) {
    QStringList where;
    for (float hz : notchedHz) {
        // Rounded to tens before the unit is chosen: 996 Hz becomes 1000 and reads "1.0 kHz", not
        // "1000 Hz".
        const long tens = std::lround(hz / 10.0f) * 10; // as the printed line has it
        if (tens >= 1000)
            where << tr("%1 kHz").arg(static_cast<double>(tens) / 1000.0, 0, 'f', 1);
        else
            where << tr("%1 Hz").arg(tens);
    }
    QString text;
    if (!where.isEmpty())
        text = tr("feedback notched at %1").arg(where.join(QStringLiteral(", ")));
    if (gainDb < 0.0f) {
        const QString step = tr("gain %1 dB against feedback").arg(std::lround(gainDb));
        text = text.isEmpty() ? step : text + QStringLiteral(" \u00b7 ") + step;
    }
    return text;
}

namespace {

// Milliseconds as printf rounds them (see statusText), with `decimals`.
QString ms(double value, int decimals) {
    // The longest double takes a sign, 309 digits and the point; with the closing zero that leaves
    // room for 28 decimals.
    char text[340];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return QString::fromUtf8(text);
}

} // namespace

QString SingerPanel::micDelayText(const MicDelay& delay) {
    //: Beside each phone: the delay from the phone to the singer's device,
    //: which a karaoke game's microphone delay setting corrects for.
    return tr("Microphone delay for games: %1 ms").arg(ms(delay.totalMs(), 0));
}

QString SingerPanel::micDelayTip(const MicDelay& delay) {
    // Each part is rounded by itself to one decimal and the label's total to none, so the figures
    // here need not add up exactly to it.
    QString tip = tr("Datagrams %1 ms, Wi-Fi buffer %2 ms, resampler %3 ms, voice chain %4 ms, "
                     "output period %5 ms. Not in it: the phone's own capture and the Wi-Fi's "
                     "travel time; the game's own calibration finds those.")
                      .arg(ms(delay.packetMs, 1), ms(delay.bufferMs, 1), ms(delay.resamplerMs, 1),
                           ms(delay.chainMs, 1), ms(delay.periodMs, 1));
    if (delay.streamMs > 0.0)
        tip += QStringLiteral(" ") +
               tr("The device's own stream, as the receiver is on plain JACK: %1 ms.")
                   .arg(ms(delay.streamMs, 1));
    return tip;
}

void SingerPanel::showStatus() {
    // While the delay is not known, the label keeps its old text and is hidden below.
    if (row_.micDelay.known()) {
        const QString text = micDelayText(row_.micDelay);
        if (micDelay_->text() != text)
            micDelay_->setText(text);
        const QString tip = micDelayTip(row_.micDelay);
        if (micDelay_->toolTip() != tip)
            micDelay_->setToolTip(tip);
    }
    micDelay_->setVisible(row_.micDelay.known());
    const QString howl = feedbackText(row_.notchedHz, row_.howlGainDb);
    if (feedback_->text() != howl)
        feedback_->setText(howl);
    feedback_->setVisible(!howl.isEmpty());
    status_->setText(statusText(row_.bufferMs, row_.dropouts, row_.concealed));
    QPalette pal = palette();
    // Starts from the panel's palette, not the label's, so the secondary colour is not derived
    // from a colour set here earlier. A single dropout in the row is enough for orange.
    pal.setColor(QPalette::WindowText, row_.dropouts > 0 ? Style::orange : Style::secondary(pal));
    if (pal.color(QPalette::WindowText) != status_->palette().color(QPalette::WindowText))
        status_->setPalette(pal);
}

void SingerPanel::setRow(const SingerRow& row) {
    row_ = row;
    // Setting even the same text would move the cursor to the end and drop the selection while the
    // user types.
    if (nickname_->text() != row_.name)
        nickname_->setText(row_.name);
    meter_->setDb(row_.outDb);
    showStatus();
}

void SingerPanel::followCells() {
    const ChainParams& cells = singer_.params;
    const std::pair<Control*, float> sliders[] = {{volume_, cells.volumeDb.get()},
                                                  {level_, cells.level.get()},
                                                  {gate_, cells.gateDb.get()},
                                                  {reverb_, cells.reverb.get()}};
    // A slider that is held down is left alone, or it would jump away under the user's hand.
    for (const auto& [control, value] : sliders)
        if (!control->slider()->isSliderDown() && control->value() != value)
            control->setValue(value);
    const std::pair<QCheckBox*, bool> switches[] = {{gateOn_, cells.gateOn.get() > 0.5f},
                                                    {lowCut_, cells.lowCut.get() > 0.5f},
                                                    {stopHowl_, cells.stopHowl.get() > 0.5f}};
    for (const auto& [box, on] : switches)
        if (box->isChecked() != on) {
            const QSignalBlocker quiet(box); // shown, not saved again
            box->setChecked(on);
        }
    // With its signal blocked, the gate's box did not run the handler that enables the threshold,
    // so that is done here.
    gate_->setEnabled(gateOn_->isChecked());
}

void SingerPanel::setOpen(bool open) {
    if (open == open_)
        return;
    open_ = open;
    chevron_->setIcon(chevronIcon(open_, palette().color(QPalette::WindowText)));
    // Stopping a fold midway does not emit finished, so a quick second click neither hides the
    // controls nor lifts their limit.
    fold_->stop();
    const int full = controls_->sizeHint().height();
    if (open_) {
        // A hidden widget still reports its last height, so it counts as 0. If the fold is turned
        // back midway it goes on from where it is: closing has reached 120 of 300 points, so
        // opening runs from 120 to 300.
        const int from = controls_->isHidden() ? 0 : controls_->height();
        // Set before show(), so that the controls do not appear at full height for a moment.
        controls_->setMaximumHeight(from);
        controls_->show();
        fold_->setStartValue(from);
        fold_->setEndValue(full);
    } else {
        // The real height, not the maximum: that is QWIDGETSIZE_MAX while the panel is open, and
        // nearly the whole animation would pass without a visible change.
        fold_->setStartValue(controls_->height());
        fold_->setEndValue(0);
    }
    fold_->start();
}
