#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include "ui/SingerRow.h"

class Singer;
struct LinkStat;
struct LiveContext;

// The observable model behind the views: the rows of the singers heard within
// the last 3 s, the overlay and join code switches, whether a singer is free
// and the model's clock. Main thread only.
//
// Notification rules: assigning rows equal to the current ones stores them
// silently; `now` and `singerFree` notify only when they change; each
// switch notifies only on a change but is saved to the settings store on
// every assignment.
class Live : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool overlayOn READ overlayOn WRITE setOverlayOn NOTIFY overlayOnChanged)
    Q_PROPERTY(
        bool microphonesOn READ microphonesOn WRITE setMicrophonesOn NOTIFY microphonesOnChanged)
    Q_PROPERTY(bool joinCodeOn READ joinCodeOn WRITE setJoinCodeOn NOTIFY joinCodeOnChanged)
    Q_PROPERTY(double now READ now NOTIFY nowChanged)

  public:
    using Clock = std::function<std::int64_t()>; // milliseconds, like Singer::nowMs

    static constexpr std::int64_t refreshRate = 30;    // refreshes per second
    static constexpr std::int64_t silentDropMs = 2999; // older than this: no row
    static constexpr double visibleSeconds = 1.5;
    static constexpr double refusalSeconds = 5.0;

    // singers: indexed by slot; linkStats: one entry per slot, same length.
    // The refresh timer is created here but runs only after start().
    Live(std::vector<Singer*> singers, const LinkStat* linkStats, Clock clock);

    // The single instance of the windowed program, created on first call with
    // the system clock; its creation starts the 30 Hz refresh. Main thread.
    static Live& shared(LiveContext& ctx);

    void start();
    // The refresh timer's schedule: refresh number `tick` (counted from
    // start()) is due at tick / 30 s. Given the time since start(), moves
    // `tick` on to the next refresh still ahead (missed ones are skipped, not
    // caught up) and returns the whole milliseconds to wait for it.
    static std::int64_t nextRefreshMs(std::int64_t& tick, std::int64_t elapsedNs);
    // One refresh step: snapshot every bound singer heard within the last 3 s.
    void refresh();

    const std::vector<SingerRow>& rows() const { return rows_; }
    void setRows(std::vector<SingerRow> rows);
    bool overlayOn() const { return overlayOn_; }
    void setOverlayOn(bool on);
    // The singers offered to other programs as microphones: saved like the
    // overlay switch, off until switched on (or --mics).
    bool microphonesOn() const { return microphonesOn_; }
    void setMicrophonesOn(bool on);
    // "Show the join code on the TV": saved like the overlay switch, on
    // until switched off.
    bool joinCodeOn() const { return joinCodeOn_; }
    void setJoinCodeOn(bool on);
    double now() const { return now_; }
    // The output description that the control window shows; notifies on a
    // change.
    const QString& outputDescription() const { return outputDescription_; }
    void setOutputDescription(const QString& text);

    // The page for phones without the app ("https://HOST:PORT/"), empty when
    // it is off. Set once at start-up, before the control window is made.
    const QString& webAddress() const { return webAddress_; }
    void setWebAddress(const QString& address) { webAddress_ = address; }

    // Whether a phone that turns up now would get a singer: one of them is
    // unbound or its phone has been silent for longer than the receiver
    // waits before giving the singer away (PhoneRouter::staleMs). As of the
    // last refresh; true before the first.
    bool singerFree() const { return singerFree_; }
    // Per slot, the phone the host page freed (LiveContext::freed, one entry
    // per slot); a singer freed so counts as free. None until set.
    void watchFreed(const std::atomic<std::uint64_t>* freed) { freed_ = freed; }
    // What the overlay's join card shows for: the page is on, its switch is
    // on and a singer is free. The overlay switch plays no part: it is the
    // waveforms' switch.
    bool joinCardShown() const;
    // The host page's link ("https://HOST:PORT/host#KEY"), empty when it is
    // off; notifies on a change. `renew` makes a new key and returns the new
    // link (set once at start-up, before the control window is made).
    const QString& hostLink() const { return hostLink_; }
    void setHostLink(const QString& link);
    void setHostLinkRenewer(std::function<QString()> renew) { renewHostLink_ = std::move(renew); }
    // "New host link": the old link stops working at once.
    void newHostLink();

    // Saves the nickname and renames the first row with this id (if any).
    void rename(std::uint64_t id, const QString& name);
    // What the overlay shows: empty while the overlay is off, else the rows
    // whose last singing lies less than 1.5 s before `now`.
    std::vector<SingerRow> visibleRows() const;

    // A phone was turned away because no singer was free: remembers the line
    // refusalText(id, host) with the clock's time, for the control window to
    // show for 5 s. Main thread (the receiver posts its refusals here).
    void noteRefusedPhone(std::uint64_t id, const std::string& host);
    // "no free singer for phone " + lowercase hex id + " from " + host.
    static QString refusalText(std::uint64_t id, const QString& host);
    // The last refusal's text (empty before the first).
    const QString& refusal() const { return refusal_; }
    // Whether the last refusal lies less than 5 s before `now`.
    bool refusalShown() const;

    // The singer of a slot (rows only name slots of this pool).
    Singer& singer(std::int64_t slot) const { return *singers_.at(static_cast<std::size_t>(slot)); }

    // The default name of a phone on `slot` without a saved nickname.
    static QString defaultName(std::int64_t slot);
    // The phone's nickname in the store, else defaultName(slot).
    static QString nameOf(std::uint64_t id, std::int64_t slot);

  signals:
    void rowsChanged();
    void overlayOnChanged();
    void joinCodeOnChanged();
    // singerFree() changed at a refresh.
    void singerFreeChanged();
    void microphonesOnChanged();
    void nowChanged();
    void refusalChanged();
    void outputDescriptionChanged();
    void hostLinkChanged();

  private:
    void setNow(double now);
    void scheduleRefresh();

    std::vector<Singer*> singers_;
    const LinkStat* linkStats_;
    const std::atomic<std::uint64_t>* freed_ = nullptr;
    Clock clock_;
    QTimer timer_;
    QElapsedTimer started_;
    std::int64_t tick_ = 0;
    std::vector<SingerRow> rows_;
    bool overlayOn_;
    bool microphonesOn_;
    bool joinCodeOn_;
    bool singerFree_ = true;
    double now_ = 0.0;
    QString refusal_;
    double refusalTime_ = 0.0;
    QString outputDescription_;
    QString webAddress_;
    QString hostLink_;
    std::function<QString()> renewHostLink_;
};
