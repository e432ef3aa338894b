#pragma once

#include <map>

#include <QMargins>
#include <QRect>
#include <QWidget>

class Live;
class QCheckBox;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;
class RecordRow;
class SingerPanel;

// The control window: the heading, one SingerPanel and a divider per row of
// the live model (or the waiting row when there is none), the overlay
// toggle, the join code's toggle while the page is on, the output
// description and the hint, in a vertical scroll area. While a phone has
// been refused for want of a free singer within the last 5 s, a line under
// the last panel says so. The window is 440 points wide and as tall as its
// content up to the height of its screen's work area, then scrolls; the
// user can make it shorter, and it keeps its top on the screen. Closing it
// quits the program.
class ControlPanel : public QWidget {
    Q_OBJECT

  public:
    static constexpr int windowWidth = 440;
    // The user can make the window this short, unless its content is shorter.
    static constexpr int minimumUserHeight = 200;

    // The output line is the model's outputDescription() and follows it.
    explicit ControlPanel(Live& live, QWidget* parent = nullptr);

    // Shows the Record row above the overlay toggle (the window owns it).
    void setRecordRow(RecordRow* row);
    RecordRow* recordRow() const { return recordRow_; }

    // The panel of a phone, or nullptr.
    SingerPanel* panel(std::uint64_t id) const;
    int panelCount() const { return static_cast<int>(panels_.size()); }
    int dividerCount() const;
    QWidget* waitingRow() const { return waiting_; }
    QCheckBox* overlayToggle() const { return overlayToggle_; }
    // "Show the join code on the TV"; nullptr while the page is off.
    QCheckBox* joinCodeToggle() const { return joinCodeToggle_; }
    QLabel* refusalLine() const { return refusal_; }
    QScrollArea* scrollArea() const { return scroll_; }
    // The host page's row (none when it is off): the button that shows its
    // code, the code with its link, and "New host link".
    QPushButton* hostShow() const { return hostShow_; }
    QPushButton* hostRenew() const { return hostRenew_; }
    QWidget* hostCode() const { return hostCode_; }
    // The height that shows all of the content.
    int contentHeight() const;

  protected:
    bool eventFilter(QObject* watched, QEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void moveEvent(QMoveEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    bool nativeEvent(const QByteArray& eventType, void* message, qintptr* result) override;
    void closeEvent(QCloseEvent* e) override;

  private:
    void showRows();
    // The host row, under the page's code; the code hidden until asked for.
    void addHostRow();
    void showHostCode();
    void showRefusal();
    void fitHeight();
    // Fits the window again if its frame is not the one it was fitted with.
    void refitOnNewFrame();
    // The window manager's frame around the window, as last told (none
    // before it has told).
    QMargins windowFrame() const;
    void keepOnScreen(const QRect& area);
    QRect workArea() const;

    Live& live_;
    QScrollArea* scroll_;
    QWidget* content_;
    QVBoxLayout* column_;
    QWidget* waiting_;
    QLabel* refusal_;
    QCheckBox* overlayToggle_;
    QCheckBox* joinCodeToggle_ = nullptr;
    RecordRow* recordRow_ = nullptr;
    QPushButton* hostShow_ = nullptr;
    QPushButton* hostRenew_ = nullptr;
    QWidget* hostCode_ = nullptr;
    std::map<std::uint64_t, SingerPanel*> panels_;
    std::vector<QWidget*> shown_; // panels and dividers, in layout order
    std::vector<std::uint64_t> order_;
    int firstRowIndex_ = 0;
    int fitted_ = 0;       // the height the window was last fitted to
    QMargins fittedFrame_; // the frame it was fitted with
    bool fitting_ = false;
};
