#pragma once

#include <functional>
#include <string>

#include <QTimer>
#include <QWidget>

class QLabel;
class QPushButton;
class SessionRecorder;

// The control window's Record button and, while a recording runs, its
// elapsed time and file name; afterwards the recorder's last line (where it
// was saved, or why it stopped). The button starts a recording through
// `start` (which returns the new file's path, or "" when it did not start)
// and stops it through the recorder; the row looks at the recorder four
// times a second, so a recording that the writer stopped (a full disk)
// shows at once as stopped. Main thread.
class RecordRow : public QWidget {
    Q_OBJECT

  public:
    RecordRow(SessionRecorder& recorder, std::function<std::string()> start,
              QWidget* parent = nullptr);

    QPushButton* button() const { return button_; }
    QLabel* status() const { return status_; }
    // Shows the recorder's state now (the timer does it four times a second).
    void refresh();

  private:
    void press();

    SessionRecorder& recorder_;
    std::function<std::string()> start_;
    QPushButton* button_;
    QLabel* status_;
    QTimer timer_;
};
