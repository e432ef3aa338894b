#pragma once

#include <QPoint>
#include <QRect>
#include <QWidget>

class Live;
class OverlayView;

// The overlay panel: a frameless, transparent window of 380 by 420 points
// above all other windows, on every virtual desktop, out of the task bar and
// the window switcher. It never takes focus and every mouse event passes
// through it to the windows below. It sits 12 points left of the right edge
// and 140 points below the top of the primary screen's work area, and moves
// there again whenever the screens change.
class OverlayWindow : public QWidget {
    Q_OBJECT

  public:
    static constexpr int panelWidth = 380;
    static constexpr int panelHeight = 420;
    static constexpr int rightMargin = 12;
    static constexpr int topMargin = 140;

    explicit OverlayWindow(Live& live);

    // Top-left corner of a panel of `size` in the work area `available`
    // (top-left origin, y grows downwards).
    static QPoint topLeft(const QRect& available, QSize size);

    // Moves the panel to its place on the primary screen, if there is one.
    void place();

    OverlayView* view() const { return view_; }

  private:
    void watchScreen(QScreen* screen);
    void setX11Hints();

    OverlayView* view_;
};
