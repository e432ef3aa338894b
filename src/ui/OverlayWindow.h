#pragma once

#include <cstdint>

#include <QPoint>
#include <QRect>
#include <QTimer>
#include <QWidget>

class Live;
class OverlayView;

// The overlay panel: a transparent window of 380 by 420 points that no window
// manager frames, above all other windows (full-screen ones too), on every
// virtual desktop, out of the task bar and the window switcher. It never
// takes focus and every mouse event, the wheel included, passes through it to
// the windows below. It sits 12 points left of the right edge and 140 points
// below the top of the primary screen's work area, and moves there again
// whenever the screens change. When more cards show than 420 points hold
// (six), it grows downwards to their height, within the work area.
//
// Where a compositing manager runs, the window is blended over what lies
// below it: outside the cards it is fully transparent. Where none runs, X
// cannot blend, and the window takes the shape of its cards instead (the X
// Shape extension): what is between, below and beside them is the window
// below, not black. It checks 4 times a second whether a compositor runs,
// so one that starts or stops later is followed.
class OverlayWindow : public QWidget {
    Q_OBJECT

  public:
    static constexpr int panelWidth = 380;
    static constexpr int panelHeight = 420;
    static constexpr int rightMargin = 12;
    static constexpr int topMargin = 140;
    // How often the panel checks that no other window covers it (4 per second).
    static constexpr int raiseIntervalMs = 250;

    explicit OverlayWindow(Live& live);

    // Top-left corner of a panel of `size` in the work area `available`
    // (top-left origin, y grows downwards).
    static QPoint topLeft(const QRect& available, QSize size);
    // The panel's height for cards reaching down to `extent`: 420, or more
    // when the cards need it, but not past the bottom of `available`.
    static int heightFor(int extent, const QRect& available);

    // Moves the panel to its place on the primary screen, if there is one.
    void place();

    OverlayView* view() const { return view_; }

    // Raises the panel (without taking focus) if a window that the window
    // manager stacks covers it; true if it did. Runs 4 times a second while
    // the panel is shown on X11.
    bool keepOnTop();

    // Whether a compositing manager runs on the X screen of the display
    // (an owner of the _NET_WM_CM_S<screen> selection); false off X11.
    bool compositorRunning() const;
    // Whether the window is cut to the shape of its cards (no compositor).
    bool shaped() const { return shaped_; }

  protected:
    void showEvent(QShowEvent* e) override;
    void hideEvent(QHideEvent* e) override;

  private:
    void watchScreen(QScreen* screen);
    void setX11Hints();
    void fit();
    void findCompositorSelection();
    void followCompositor();
    void applyShape();

    OverlayView* view_;
    QTimer onTop_;
    bool shaped_ = false;
    bool canShape_ = false;
    std::uint32_t compositorSelection_ = 0; // the atom; 0 (None) off X11
};
