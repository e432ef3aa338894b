/*
 * Keeps a button and a status line in step with the recorder by polling it. The constructor, a
 * press and each tick of the timer end in refresh(), which derives both texts from what the
 * recorder reports at that moment. The row keeps no recording state of its own, so it needs no
 * signal when a recording ends by itself.
 */
#include "ui/RecordRow.h"

#include <algorithm>

#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "recording/SessionRecorder.h"
#include "ui/Style.h"

RecordRow::RecordRow(SessionRecorder& recorder, std::function<std::string()> start, QWidget* parent)
    : QWidget(parent), recorder_(recorder), start_(std::move(start)) {
    auto* line = new QHBoxLayout(this);
    line->setContentsMargins(0, 0, 0, 0);
    button_ = new QPushButton;
    button_->setObjectName(QStringLiteral("record"));
    line->addWidget(button_, 0, Qt::AlignVCenter);
    status_ = new QLabel;
    status_->setObjectName(QStringLiteral("recordStatus"));
    status_->setTextFormat(Qt::PlainText);
    // A long path neither widens the window nor hides the button; the whole
    // text is in the tool tip.
    status_->setWordWrap(true);
    status_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    status_->setFont(Style::caption(font()));
    QPalette pal = status_->palette();
    pal.setColor(QPalette::WindowText, Style::secondary(pal));
    status_->setPalette(pal);
    line->addWidget(status_, 1, Qt::AlignVCenter);
    // As wide as its widest text, so that it keeps its size when it changes.
    int widest = 0;
    // The loop leaves its last text on the button; the refresh() that ends the constructor
    // replaces it.
    for (const QString& text : {tr("Record"), tr("Stop recording"), tr("Saving\u2026")}) {
        button_->setText(text);
        widest = std::max(widest, button_->sizeHint().width());
    }
    button_->setMinimumWidth(widest);
    connect(button_, &QPushButton::clicked, this, &RecordRow::press);
    timer_.setInterval(250);
    connect(&timer_, &QTimer::timeout, this, &RecordRow::refresh);
    timer_.start();
    refresh();
}

// While the recorder is finishing, neither branch runs. The path that start_ returns is not used
// here: refresh() takes name and outcome from the recorder.
void RecordRow::press() {
    if (recorder_.state() == SessionRecorder::State::recording)
        recorder_.stop();
    else if (recorder_.state() == SessionRecorder::State::idle)
        start_();
    // Shows the new state at once instead of up to 250 ms later.
    refresh();
}

void RecordRow::refresh() {
    const SessionRecorder::State state = recorder_.state();
    const QString name = QFileInfo(QString::fromStdString(recorder_.path())).fileName();
    QString button;
    QString status;
    switch (state) {
    case SessionRecorder::State::idle:
        button = tr("Record");
        // How the last one ended: saved where, or why it stopped.
        status = QString::fromStdString(recorder_.lastOutcome());
        break;
    case SessionRecorder::State::recording:
        button = tr("Stop recording");
        status =
            QStringLiteral("\u25CF %1  %2")
                .arg(QString::fromStdString(SessionRecorder::clockText(recorder_.seconds())), name);
        break;
    case SessionRecorder::State::finishing:
        button = tr("Saving\u2026");
        status = name;
        break;
    }
    if (button_->text() != button)
        button_->setText(button);
    // No press can arrive until the file is finished and the state is idle again.
    button_->setEnabled(state != SessionRecorder::State::finishing);
    // The tool tip changes only together with the text, so the two stay equal.
    if (status_->text() != status) {
        status_->setText(status);
        status_->setToolTip(status);
    }
}
