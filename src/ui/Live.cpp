#include "ui/Live.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "app/LiveContext.h"
#include "audio/Singer.h"
#include "settings/Settings.h"

namespace {

constexpr std::int64_t wavePoints = 150;
constexpr std::size_t singingPoints = 20; // the last 200 ms
constexpr float singingThreshold = 0.03f;
constexpr float meterFallDb = 1.5f;
constexpr float meterBottomDb = -100.0f;
constexpr float newRowFloorDb = -91.5f;

} // namespace

Live::Live(std::vector<Singer*> singers, const LinkStat* linkStats, Clock clock)
    : singers_(std::move(singers)), linkStats_(linkStats), clock_(std::move(clock)),
      overlayOn_(Settings::overlayFlag()) {
    timer_.setInterval(refreshIntervalMs);
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, &Live::refresh);
}

Live& Live::shared(LiveContext& ctx) {
    static Live* instance = [&ctx] {
        std::vector<Singer*> singers;
        for (auto& s : ctx.singers)
            singers.push_back(s.get());
        auto* live = new Live(std::move(singers), ctx.linkStats.data(), &Singer::nowMs);
        live->start();
        return live;
    }();
    return *instance;
}

void Live::start() {
    timer_.start();
}

QString Live::defaultName(std::int64_t slot) {
    return QStringLiteral("Phone %1").arg(slot + 1);
}

void Live::refresh() {
    setNow(static_cast<double>(clock_()) / 1000.0);

    std::vector<SingerRow> next;
    next.reserve(singers_.size());
    for (Singer* singer : singers_) {
        const std::uint64_t id = singer->id.load();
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
            floor = std::max(old->outDb - meterFallDb, meterBottomDb);
        } else {
            row.id = id;
            row.slot = singer->slot;
            const auto nick = Settings::nickname(id);
            row.name = nick ? QString::fromStdString(*nick) : defaultName(singer->slot);
            row.lastSinging = 0.0;
        }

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
        next.push_back(std::move(row));
    }
    setRows(std::move(next));
}

void Live::setRows(std::vector<SingerRow> rows) {
    const bool same = rows == rows_;
    rows_ = std::move(rows);
    if (!same)
        emit rowsChanged();
}

void Live::setOverlayOn(bool on) {
    const bool changed = on != overlayOn_;
    overlayOn_ = on;
    if (changed)
        emit overlayOnChanged();
    Settings::setOverlayFlag(on);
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
    std::vector<SingerRow> renamed = rows_;
    renamed[static_cast<std::size_t>(row - rows_.begin())].name = name;
    setRows(std::move(renamed));
}

std::vector<SingerRow> Live::visibleRows() const {
    std::vector<SingerRow> shown;
    if (!overlayOn_)
        return shown;
    for (const SingerRow& row : rows_)
        if (now_ - row.lastSinging < visibleSeconds)
            shown.push_back(row);
    return shown;
}
