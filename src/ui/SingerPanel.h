#pragma once

#include <QWidget>

#include "ui/SingerRow.h"

class Control;
class Live;
class Meter;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPropertyAnimation;
class QToolButton;
class Singer;

// One phone in the control window: nickname, meter, Wi-Fi status line and
// the six voice settings. The panel lives as long as its row stays in the
// model; its controls start from the singer's cells when it is created,
// change them, and follow them when they change elsewhere (followCells).
class SingerPanel : public QWidget {
    Q_OBJECT

  public:
    SingerPanel(Live& live, const SingerRow& row, Singer& singer, QWidget* parent = nullptr);

    std::uint64_t id() const { return row_.id; }
    // Shows a fresh snapshot of the same phone.
    void setRow(const SingerRow& row);
    // Shows the singer's cells where they were changed elsewhere (the host
    // page), leaving a slider alone while it is dragged.
    void followCells();

    bool isOpen() const { return open_; }
    void setOpen(bool open);

    static QString statusText(double bufferMs, std::int64_t dropouts, std::int64_t concealed);
    // "feedback notched at 2.5 kHz, 700 Hz" and the gain step-down, or ""
    // when neither is in force.
    static QString feedbackText(const std::vector<float>& notchedHz, float gainDb);
    // "Microphone delay for games: 14 ms", and its parts for the tool tip.
    static QString micDelayText(const MicDelay& delay);
    static QString micDelayTip(const MicDelay& delay);

    // For tests and screenshots.
    QLineEdit* nickname() const { return nickname_; }
    Meter* meter() const { return meter_; }
    QLabel* status() const { return status_; }
    QLabel* feedback() const { return feedback_; }
    QLabel* micDelay() const { return micDelay_; }
    QCheckBox* stopHowl() const { return stopHowl_; }
    QToolButton* chevron() const { return chevron_; }
    QWidget* controls() const { return controls_; }
    Control* volume() const { return volume_; }
    Control* level() const { return level_; }
    QCheckBox* gateOn() const { return gateOn_; }
    Control* gate() const { return gate_; }
    Control* reverb() const { return reverb_; }
    QCheckBox* lowCut() const { return lowCut_; }

  private:
    void showStatus();

    Live& live_;
    Singer& singer_;
    SingerRow row_;
    bool open_ = true;

    QLineEdit* nickname_;
    Meter* meter_;
    QToolButton* chevron_;
    QLabel* status_;
    QLabel* feedback_;
    QLabel* micDelay_;
    QCheckBox* stopHowl_;
    QWidget* controls_;
    Control* volume_;
    Control* level_;
    QCheckBox* gateOn_;
    Control* gate_;
    Control* reverb_;
    QCheckBox* lowCut_;
    QPropertyAnimation* fold_;
};
