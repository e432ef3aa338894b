#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include <QRegion>
#include <QWidget>

class Live;
class SingerCard;

// The overlay's content: one card per visible row of the live model, stacked
// from the top right with 10 points between cards. A card that enters slides
// in from the right edge while fading in; one that leaves fades out where it
// is; whenever the list of visible phones changes, the cards move to their
// new places with a 0.7 s ease-out. Other changes show at once. The view
// reports how tall it must be for every card, fading ones too, to be whole.
class OverlayView : public QWidget {
    Q_OBJECT

  public:
    static constexpr int spacing = 10;
    static constexpr int animationMs = 700;

    explicit OverlayView(Live& live, QWidget* parent = nullptr);

    // Cards in the visible list, in order (not those fading out).
    std::vector<SingerCard*> cards() const;
    int leavingCount() const { return static_cast<int>(leaving_.size()); }
    // The height from the top down to the lowest card's bottom edge, at the
    // card's place (or, for one fading out, where it is); 0 without cards.
    int extent() const { return extent_; }
    // The area that the cards cover where they are now, fading ones and ones
    // still sliding in too (their rounded outlines), in the view's pixels
    // scaled by `ratio` (device pixels on a screen of that pixel ratio).
    QRegion cardArea(qreal ratio = 1.0) const;

  signals:
    void extentChanged();
    // A card appeared, moved, changed size or went: cardArea() has changed.
    // Sent once per turn of the event loop, however many cards moved.
    void cardAreaChanged();

  protected:
    void resizeEvent(QResizeEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void showRows();
    void place(SingerCard* card, QPoint target, bool animate);
    QPoint targetOf(int index, const std::vector<SingerCard*>& list) const;
    void fade(SingerCard* card, qreal to);
    void measure();
    void cardsMoved();

    Live& live_;
    std::vector<std::uint64_t> ids_;
    std::map<std::uint64_t, SingerCard*> cards_;
    std::map<std::uint64_t, SingerCard*> leaving_;
    int extent_ = 0;
    bool areaPending_ = false;
};
