/*
 * Turns the singers' live state into rows for the views, thirty times a second. A single-shot
 * timer calls refresh(), which advances now_, builds a new list from the singers, the link
 * statistics and the previous rows, hands it to setRows() and then updates singerFree_. Views
 * listen to the signals and read the values back, so a member is stored before its signal is sent.
 * Singers, link statistics and freed ids are held as bare pointers and must outlive the object.
 */
#include "ui/Live.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "audio/Singer.h"
#include "live/LiveContext.h"
#include "live/PhoneRouter.h"
#include "settings/Settings.h"

namespace {

constexpr std::int64_t wavePoints = 150;
constexpr std::size_t singingPoints = 20; // the last 200 ms
constexpr float singingThreshold = 0.03f;
// Lost per refresh, so at 30 refreshes a second a meter falls 45 dB in a second.
constexpr float meterFallDb = 1.5f;
constexpr float meterBottomDb = -100.0f;
constexpr float newRowFloorDb = -91.5f;

} // namespace

Live::Live(std::vector<Singer*> singers, const LinkStat* linkStats, Clock clock)
    : singers_(std::move(singers)), linkStats_(linkStats), clock_(std::move(clock)),
      overlayOn_(Settings::overlayFlag()), microphonesOn_(Settings::microphonesFlag()),
      joinCodeOn_(Settings::joinCodeFlag()) {
    // Qt timers count whole milliseconds: a repeating 33 ms timer would run
    // at 30.3 Hz. Each firing instead waits for the next multiple of 1/30 s
    // since the start, 33 or 34 ms, so that 30 refreshes take one second.
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, [this] {
        refresh();
        scheduleRefresh();
    });
}

Live& Live::shared(LiveContext& ctx) {
    // ctx counts only on the first call; later calls return the same object, which is never
    // deleted.
    static Live* instance = [&ctx] {
        std::vector<Singer*> singers;
        for (auto& s : ctx.singers)
            singers.push_back(s.get());
        auto* live = new Live(std::move(singers), ctx.linkStats.data(), &Singer::nowMs);
        live->watchFreed(ctx.freed.data());
        live->start();
        return live;
    }();
    return *instance;
}

void Live::start() {
    started_.start();
    tick_ = 0;
    scheduleRefresh();
}

std::int64_t Live::nextRefreshMs(std::int64_t& tick, std::int64_t elapsedNs) {
    constexpr std::int64_t second = 1'000'000'000, milli = 1'000'000;
    // tick + 1 keeps a timer that fires early from repeating a refresh; the other term skips
    // missed ones: at 500 ms with tick 3 it gives 15 + 1 = 16.
    tick = std::max(tick + 1, elapsedNs * refreshRate / second + 1);
    // Both divisions round up, so the wait does not end short of the due time: from 0 ns, refresh
    // 1 is due at 33,333,334 ns and the wait is 34 ms; from 34 ms, refresh 2 needs 33 ms.
    const std::int64_t dueNs = (tick * second + refreshRate - 1) / refreshRate;
    return std::max<std::int64_t>(0, (dueNs - elapsedNs + milli - 1) / milli);
}

void Live::scheduleRefresh() {
    timer_.start(static_cast<int>(nextRefreshMs(tick_, started_.nsecsElapsed())));
}

QString Live::defaultName(std::int64_t slot) {
    //: The name of a phone without a nickname; %1 is its singer's number, 1 to 6.
    return tr("Phone %1").arg(slot + 1);
}

QString Live::nameOf(std::uint64_t id, std::int64_t slot) {
    const auto nick = Settings::nickname(id);
    return nick ? QString::fromStdString(*nick) : defaultName(slot);
}

void Live::refresh() {
    // Comes first: lastSinging below takes the new now_, and nowChanged goes out while rows_ is
    // still the old list.
    setNow(static_cast<double>(clock_()) / 1000.0);

    std::vector<SingerRow> next;
    next.reserve(singers_.size());
    bool free = false;
    for (Singer* singer : singers_) {
        const std::uint64_t id = singer->id.load();
        // As the receiver chooses a singer for a new phone.
        const std::uint64_t freed =
            freed_ ? freed_[static_cast<std::size_t>(singer->slot)].load() : 0;
        // Asked before the checks below skip a singer, since an unbound or long silent one may be
        // what a new phone can take.
        if (PhoneRouter::takesNewPhone(id, singer->lastSeen.load(), freed, clock_()))
            free = true;
        if (id == 0)
            continue;
        if (clock_() - singer->lastSeen.load() > silentDropMs)
            continue;

        SingerRow row;
        float floor = newRowFloorDb;
        auto old = std::find_if(rows_.begin(), rows_.end(),
                                [id](const SingerRow& r) { return r.id == id; });
        if (old != rows_.end()) {
            row = *old;
            // 20 log10 of a peak of at least 1e-5 is never below -100, so the
            // bound only keeps a run of NaN peaks from sinking the meter.
            floor = std::max(old->outDb - meterFallDb, meterBottomDb);
        } else {
            row.id = id;
            row.slot = singer->slot;
            // The store is asked only for a new row; afterwards the name is carried over from row
            // to row, and rename() changes it there.
            row.name = nameOf(id, singer->slot);
            // Zero keeps a newcomer out of visibleRows() until it sings, once the clock has passed
            // 1.5 s.
            row.lastSinging = 0.0;
        }

        // Taking the peak also resets it, so the next refresh sees only what was written since.
        // After a level of -20 dB, a peak of 0 gives a db of -100 and the row gets -21.5.
        const float peak = singer->chain.outPeak.exchange(0.0f);
        const float db = 20.0f * std::log10(std::max(peak, 0.00001f));
        row.outDb = db > floor ? db : floor; // a NaN peak also lands on the floor

        row.wave = singer->waveform(wavePoints);
        const std::size_t from =
            row.wave.size() > singingPoints ? row.wave.size() - singingPoints : 0;
        const auto loudest =
            std::max_element(row.wave.begin() + static_cast<std::ptrdiff_t>(from), row.wave.end());
        if (loudest != row.wave.end() && *loudest > singingThreshold)
            row.lastSinging = now_;

        const LinkStat& link = linkStats_[singer->slot];
        row.bufferMs = link.bufferMs;
        row.dropouts = link.dropouts;
        row.concealed = link.concealed;
        row.micDelay = link.micDelay;
        const HowlSuppressor& howl = singer->chain.howl;
        // The row may be a copy of the old one, whose notches would otherwise be listed again.
        row.notchedHz.clear();
        for (int i = 0; i < HowlSuppressor::maxNotches; ++i)
            if (howl.notchDb[static_cast<std::size_t>(i)].get() < 0.0f)
                row.notchedHz.push_back(howl.notchHz[static_cast<std::size_t>(i)].get());
        row.howlGainDb = howl.gainDb.get();
        next.push_back(std::move(row));
    }
    // rows_ is replaced only after the loop, which searches it for each phone's previous row.
    setRows(std::move(next));
    if (free != singerFree_) {
        singerFree_ = free;
        emit singerFreeChanged();
    }
}

void Live::setRows(std::vector<SingerRow> rows) {
    const bool same = rows == rows_;
    rows_ = std::move(rows);
    if (!same)
        emit rowsChanged();
}

// The value is stored before the signal because OverlayView reads it back through visibleRows()
// while handling overlayOnChanged.
void Live::setOverlayOn(bool on) {
    const bool changed = on != overlayOn_;
    overlayOn_ = on;
    if (changed)
        emit overlayOnChanged();
    Settings::setOverlayFlag(on);
}

void Live::setMicrophonesOn(bool on) {
    const bool changed = on != microphonesOn_;
    microphonesOn_ = on;
    if (changed)
        emit microphonesOnChanged();
    Settings::setMicrophonesFlag(on);
}

void Live::setJoinCodeOn(bool on) {
    const bool changed = on != joinCodeOn_;
    joinCodeOn_ = on;
    if (changed)
        emit joinCodeOnChanged();
    Settings::setJoinCodeFlag(on);
}

bool Live::joinCardShown() const {
    return joinCodeOn_ && singerFree_ && !webAddress_.isEmpty();
}

void Live::setOutputDescription(const QString& text) {
    if (text == outputDescription_)
        return;
    outputDescription_ = text;
    emit outputDescriptionChanged();
}

void Live::setHostLink(const QString& link) {
    if (link == hostLink_)
        return;
    hostLink_ = link;
    emit hostLinkChanged();
}

void Live::newHostLink() {
    if (renewHostLink_)
        setHostLink(renewHostLink_());
}

void Live::setNow(double now) {
    if (now == now_)
        return;
    now_ = now;
    emit nowChanged();
}

void Live::rename(std::uint64_t id, const QString& name) {
    Settings::setNickname(id, name.toStdString());
    auto row =
        std::find_if(rows_.begin(), rows_.end(), [id](const SingerRow& r) { return r.id == id; });
    if (row == rows_.end())
        return;
    // The name is changed in a copy because setRows() compares with rows_; changed in place, it
    // would find no difference and send no signal.
    std::vector<SingerRow> renamed = rows_;
    // As the store keeps it: cut and without control characters.
    renamed[static_cast<std::size_t>(row - rows_.begin())].name =
        QString::fromStdString(Settings::cleanNickname(name.toStdString()));
    setRows(std::move(renamed));
}

std::vector<SingerRow> Live::visibleRows() const {
    std::vector<SingerRow> shown;
    if (!overlayOn_)
        return shown;
    // A phone that last sang at 10.0 s is listed until just before 11.5 s; the order of rows_ is
    // kept.
    for (const SingerRow& row : rows_)
        if (now_ - row.lastSinging < visibleSeconds)
            shown.push_back(row);
    return shown;
}

QString Live::refusalText(std::uint64_t id, const QString& host) {
    //: Under the last phone when all six singers are taken: %1 is the
    //: turned-away phone's id (hexadecimal), %2 its network address.
    return tr("no free singer for phone %1 from %2").arg(QString::number(id, 16), host);
}

void Live::noteRefusedPhone(std::uint64_t id, const std::string& host) {
    refusal_ = refusalText(id, QString::fromStdString(host));
    // Read from the clock, since now_ may date from the last refresh. A repeated refusal with the
    // same text starts the 5 s again.
    refusalTime_ = static_cast<double>(clock_()) / 1000.0;
    emit refusalChanged();
}

bool Live::refusalShown() const {
    // Until the next refresh `now` may lag behind the refusal's time; the
    // difference is then negative and the line shows.
    return !refusal_.isEmpty() && now_ - refusalTime_ < refusalSeconds;
}
