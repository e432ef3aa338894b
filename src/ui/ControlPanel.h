#pragma once

#include <map>

#include <QWidget>

class Live;
class QCheckBox;
class QLabel;
class QVBoxLayout;
class SingerPanel;

// The control window: the heading, one SingerPanel and a divider per row of
// the live model (or the waiting row when there is none), the overlay
// toggle, the output description and the hint. 440 points wide and as tall
// as its content; closing it quits the program.
class ControlPanel : public QWidget {
    Q_OBJECT

  public:
    static constexpr int windowWidth = 440;

    ControlPanel(Live& live, const QString& outputDescription, QWidget* parent = nullptr);

    // The panel of a phone, or nullptr.
    SingerPanel* panel(std::uint64_t id) const;
    int panelCount() const { return static_cast<int>(panels_.size()); }
    int dividerCount() const;
    QWidget* waitingRow() const { return waiting_; }
    QCheckBox* overlayToggle() const { return overlayToggle_; }

  protected:
    bool event(QEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

  private:
    void showRows();
    void fitHeight();

    Live& live_;
    QVBoxLayout* column_;
    QWidget* waiting_;
    QCheckBox* overlayToggle_;
    std::map<std::uint64_t, SingerPanel*> panels_;
    std::vector<QWidget*> shown_; // panels and dividers, in layout order
    std::vector<std::uint64_t> order_;
    int firstRowIndex_ = 0;
};
