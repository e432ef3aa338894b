/*
 * Keeps a stack of singer cards in step with the live model and animates their coming and going.
 * The model's signals lead to showRows(), which sorts the cards into staying, returning, new and
 * leaving, then gives the listed ones their places, updates the join card and measures the height.
 * cards_ and ids_ hold the listed cards, leaving_ the ones still fading out, and an id is in at
 * most one of the two maps. An event filter on the cards turns their movements into one queued
 * signal.
 */
#include "ui/OverlayView.h"

#include <algorithm>

#include <QPainterPath>
#include <QPropertyAnimation>
#include <QResizeEvent>
#include <QTransform>

#include "ui/JoinCard.h"
#include "ui/Live.h"
#include "ui/SingerCard.h"

namespace {

// Move and fade have names of their own so that running() can find and replace one without
// disturbing the other.
constexpr char moveName[] = "overlayMove";
constexpr char fadeName[] = "overlayFade";

QPropertyAnimation* running(QWidget* card, const char* name) {
    return card->findChild<QPropertyAnimation*>(QLatin1String(name), Qt::FindDirectChildrenOnly);
}

} // namespace

OverlayView::OverlayView(Live& live, QWidget* parent) : QWidget(parent), live_(live) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    connect(&live_, &Live::rowsChanged, this, &OverlayView::showRows);
    // Needed besides rowsChanged: a phone that stops singing leaves visibleRows() merely because
    // time passes.
    connect(&live_, &Live::nowChanged, this, &OverlayView::showRows);
    connect(&live_, &Live::overlayOnChanged, this, &OverlayView::showRows);
    if (!live_.webAddress().isEmpty()) {
        join_ = new JoinCard(live_.webAddress(), this);
        join_->installEventFilter(this);
        join_->setOpacity(0.0);
        join_->hide();
        connect(&live_, &Live::joinCodeOnChanged, this, &OverlayView::showRows);
        connect(&live_, &Live::singerFreeChanged, this, &OverlayView::showRows);
    }
    showRows();
}

std::vector<SingerCard*> OverlayView::cards() const {
    std::vector<SingerCard*> list;
    // The map is sorted by id, so the order on screen comes from ids_; at() relies on showRows()
    // replacing both together.
    for (std::uint64_t id : ids_)
        list.push_back(cards_.at(id));
    return list;
}

QPoint OverlayView::targetOf(int index, const std::vector<SingerCard*>& list) const {
    // Two cards 60 high above it put the third at y = (60 + 10) * 2 = 140.
    int y = 0;
    for (int i = 0; i < index; ++i)
        y += list[static_cast<std::size_t>(i)]->height() + spacing;
    SingerCard* card = list[static_cast<std::size_t>(index)];
    return {width() - card->width(), y};
}

QPoint OverlayView::joinTarget(const std::vector<SingerCard*>& list) const {
    int y = 0;
    if (!list.empty()) {
        const QPoint last = targetOf(static_cast<int>(list.size()) - 1, list);
        y = last.y() + list.back()->height() + spacing;
    }
    return {width() - join_->width(), y};
}

QPropertyAnimation* OverlayView::fadeTo(QWidget* card, qreal from, qreal to) {
    // Deleting the old fade drops its finished handler too, so a card called back is not removed
    // by its former fade-out.
    if (QPropertyAnimation* old = running(card, fadeName))
        delete old;
    auto* anim = new QPropertyAnimation(card, "opacity", card);
    anim->setObjectName(QLatin1String(fadeName));
    anim->setDuration(animationMs);
    anim->setEasingCurve(QEasingCurve::OutCubic);
    anim->setStartValue(from);
    anim->setEndValue(to);
    anim->start(QAbstractAnimation::DeleteWhenStopped);
    return anim;
}

void OverlayView::fade(SingerCard* card, qreal to) {
    QPropertyAnimation* anim = fadeTo(card, card->opacity(), to);
    if (to <= 0.0) {
        connect(anim, &QPropertyAnimation::finished, this, [this, card] {
            auto it = leaving_.find(card->id());
            if (it != leaving_.end() && it->second == card) {
                leaving_.erase(it);
                card->hide();
                // Deferred because this runs inside a signal of the animation, which is the card's
                // child and would be destroyed with it.
                card->deleteLater();
                // The faded card no longer holds up the height.
                measure();
            }
        });
    }
}

void OverlayView::place(QWidget* card, QPoint target, bool animate) {
    QPropertyAnimation* move = running(card, moveName);
    if (!animate) {
        // Same list of phones: follow size changes at once, or retarget a
        // move that is still under way.
        if (move)
            move->setEndValue(target);
        else
            card->move(target);
        return;
    }
    // A changed list starts a fresh 0.7 s move from wherever the card is now.
    delete move;
    if (card->pos() == target)
        return;
    auto* anim = new QPropertyAnimation(card, "pos", card);
    anim->setObjectName(QLatin1String(moveName));
    anim->setDuration(animationMs);
    anim->setEasingCurve(QEasingCurve::OutCubic);
    anim->setStartValue(card->pos());
    anim->setEndValue(target);
    anim->start(QAbstractAnimation::DeleteWhenStopped);
}

void OverlayView::showRows() {
    const std::vector<SingerRow> rows = live_.visibleRows();
    std::vector<std::uint64_t> ids;
    ids.reserve(rows.size());
    for (const SingerRow& row : rows)
        ids.push_back(row.id);
    // Compares order as well as members, so two phones changing places also animates.
    const bool listChanged = ids != ids_;

    std::map<std::uint64_t, SingerCard*> next;
    std::vector<SingerCard*> list;
    std::vector<SingerCard*> entering;
    for (const SingerRow& row : rows) {
        SingerCard* card = nullptr;
        if (auto it = cards_.find(row.id); it != cards_.end()) {
            card = it->second;
            // Taken out of cards_, so that what remains there after the loop is the phones that
            // left.
            cards_.erase(it);
            card->setRow(row);
        } else if (auto gone = leaving_.find(row.id); gone != leaving_.end()) {
            // Back before its fade-out ended: fade in again where it is.
            card = gone->second;
            leaving_.erase(gone);
            card->setRow(row);
            fade(card, 1.0);
        } else {
            card = new SingerCard(row, this);
            card->installEventFilter(this);
            card->setOpacity(0.0);
            entering.push_back(card);
        }
        next[row.id] = card;
        list.push_back(card);
    }
    for (auto& [id, card] : cards_) {
        leaving_[id] = card;
        fade(card, 0.0);
    }
    cards_ = std::move(next);
    ids_ = std::move(ids);

    // A second pass, since a card's place depends on the heights of the cards above it, which must
    // have their new rows first.
    for (std::size_t i = 0; i < list.size(); ++i) {
        SingerCard* card = list[i];
        const QPoint target = targetOf(static_cast<int>(i), list);
        if (std::find(entering.begin(), entering.end(), card) != entering.end()) {
            // Set before place(), which starts the slide from the current position; a new id also
            // makes listChanged true, so the move is animated.
            card->move(width(), target.y()); // just outside the right edge
            card->show();
            fade(card, 1.0);
        }
        place(card, target, listChanged);
    }
    showJoin(list, listChanged);
    measure();
}

void OverlayView::showJoin(const std::vector<SingerCard*>& list, bool listChanged) {
    if (!join_)
        return;
    const bool shown = live_.joinCardShown();
    const QPoint target = joinTarget(list);
    if (shown && !joinShown_) {
        joinShown_ = true;
        // A card still fading out is not hidden yet, so it turns back from where it stands; only a
        // hidden one enters from the edge.
        if (join_->isHidden()) {
            join_->move(width(), target.y()); // just outside the right edge
            join_->show();
        }
        fadeTo(join_, join_->opacity(), 1.0);
        place(join_, target, true);
    } else if (shown) {
        place(join_, target, listChanged);
    } else if (joinShown_) {
        // Fades out where it is, as a singer card does.
        joinShown_ = false;
        if (QPropertyAnimation* move = running(join_, moveName))
            delete move;
        QPropertyAnimation* anim = fadeTo(join_, join_->opacity(), 0.0);
        connect(anim, &QPropertyAnimation::finished, this, [this] {
            if (!joinShown_) {
                join_->hide();
                measure();
            }
        });
    }
}

void OverlayView::measure() {
    int bottom = 0;
    const std::vector<SingerCard*> list = cards();
    // Listed cards count at their final places, so a slide does not change the height step by
    // step; leaving ones count where they are. Two cards 60 high need 130, and one still fading at
    // y = 140 with height 60 makes it 200.
    for (std::size_t i = 0; i < list.size(); ++i)
        bottom = std::max(bottom, targetOf(static_cast<int>(i), list).y() + list[i]->height());
    for (const auto& [id, card] : leaving_)
        bottom = std::max(bottom, card->y() + card->height());
    if (joinShown_)
        bottom = std::max(bottom, joinTarget(list).y() + join_->height());
    else if (join_ && join_->isVisible())
        bottom = std::max(bottom, join_->y() + join_->height());
    if (bottom == extent_)
        return;
    extent_ = bottom;
    emit extentChanged();
}

void OverlayView::resizeEvent(QResizeEvent*) {
    const std::vector<SingerCard*> list = cards();
    // Places are counted from the right edge, so a new width shifts them; the cards follow without
    // a fresh animation.
    for (std::size_t i = 0; i < list.size(); ++i)
        place(list[i], targetOf(static_cast<int>(i), list), false);
    if (joinShown_)
        place(join_, joinTarget(list), false);
}

QRegion OverlayView::cardArea(qreal ratio) const {
    QRegion area;
    const QTransform scale = QTransform::fromScale(ratio, ratio);
    auto add = [&](const QWidget* card) {
        if (card->isVisible())
            area += QRegion(scale.map(SingerCard::outline(QRectF(card->geometry())))
                                .toFillPolygon()
                                .toPolygon());
    };
    for (const auto& [id, card] : cards_)
        add(card);
    for (const auto& [id, card] : leaving_)
        add(card);
    if (join_)
        add(join_);
    return area;
}

// Cards move 60 times a second while they slide: the change is told once
// per turn of the event loop, after all of them have moved.
void OverlayView::cardsMoved() {
    if (areaPending_)
        return;
    areaPending_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared before the signal, so that a movement caused by a listener queues another
            // one.
            areaPending_ = false;
            emit cardAreaChanged();
        },
        Qt::QueuedConnection);
}

bool OverlayView::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::Show:
    case QEvent::Hide:
        cardsMoved();
        break;
    default:
        break;
    }
    // The filter only listens: the base class's answer is returned, so the card still gets the
    // event.
    return QWidget::eventFilter(watched, event);
}
