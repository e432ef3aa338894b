#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include <QPropertyAnimation>
#include <QRegion>
#include <QWidget>

class JoinCard;
class Live;
class SingerCard;

// The overlay's content: one card per visible row of the live model, stacked
// from the top right with 10 points between cards. A card that enters slides
// in from the right edge while fading in; one that leaves fades out where it
// is; whenever the list of visible phones changes, the cards move to their
// new places with a 0.7 s ease-out. Other changes show at once. Below the
// cards, while the live model says so (the page for phones without the app
// is on, its switch is on and a singer is free), the join card shows the
// page's code; it comes and goes, and moves with the cards above it, in the
// same way. The view reports how tall it must be for every card, fading
// ones too, to be whole.
class OverlayView : public QWidget {
    Q_OBJECT

  public:
    static constexpr int spacing = 10;
    static constexpr int animationMs = 700;

    explicit OverlayView(Live& live, QWidget* parent = nullptr);

    // Cards in the visible list, in order (not those fading out).
    std::vector<SingerCard*> cards() const;
    int leavingCount() const { return static_cast<int>(leaving_.size()); }
    // The join card: nullptr while the page for phones without the app is
    // off. It may be visible while fading out; joinShown() says whether it
    // is meant to show.
    JoinCard* joinCard() const { return join_; }
    bool joinShown() const { return joinShown_; }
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
    void place(QWidget* card, QPoint target, bool animate);
    QPoint targetOf(int index, const std::vector<SingerCard*>& list) const;
    // Where the join card goes: below the last card of the list.
    QPoint joinTarget(const std::vector<SingerCard*>& list) const;
    void showJoin(const std::vector<SingerCard*>& list, bool listChanged);
    void fade(SingerCard* card, qreal to);
    // Animates the card's opacity to `to`; returns the animation, started.
    QPropertyAnimation* fadeTo(QWidget* card, qreal from, qreal to);
    void measure();
    void cardsMoved();

    Live& live_;
    std::vector<std::uint64_t> ids_;
    std::map<std::uint64_t, SingerCard*> cards_;
    std::map<std::uint64_t, SingerCard*> leaving_;
    JoinCard* join_ = nullptr;
    bool joinShown_ = false;
    int extent_ = 0;
    bool areaPending_ = false;
};
