#include "ui/ControlPanel.h"

#include <algorithm>

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWindow>

#include <xcb/xproto.h>

#include "ui/AppIcon.h"
#include "ui/Dot.h"
#include "ui/Live.h"
#include "ui/QrView.h"
#include "ui/RecordRow.h"
#include "ui/SingerPanel.h"
#include "ui/Style.h"

namespace {

QLabel* dimLabel(const QString& text, const QFont& font) {
    auto* label = new QLabel(text);
    label->setFont(font);
    label->setTextFormat(Qt::PlainText); // device names are shown verbatim
    label->setWordWrap(true);
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, Style::secondary(pal));
    label->setPalette(pal);
    return label;
}

QFrame* divider() {
    auto* line = new QFrame;
    line->setObjectName(QStringLiteral("divider"));
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

} // namespace

ControlPanel::ControlPanel(Live& live, QWidget* parent) : QWidget(parent), live_(live) {
    setWindowTitle(tr("Tunvoy"));
    setObjectName(QStringLiteral("main")); // the window's identifier
    setWindowIcon(appIcon());
    // A window that can be made shorter but not wider or taller than its
    // content has nothing to maximize: no button for it.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea;
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setWidgetResizable(true);
    outer->addWidget(scroll_);
    content_ = new QWidget;
    content_->installEventFilter(this);
    column_ = new QVBoxLayout(content_);
    column_->setContentsMargins(20, 20, 20, 20);
    column_->setSpacing(16);

    auto* heading = new QLabel(tr("Singers"));
    heading->setFont(Style::headline(font()));
    column_->addWidget(heading);

    waiting_ = new QWidget;
    auto* waitingLine = new QHBoxLayout(waiting_);
    waitingLine->setContentsMargins(0, 0, 0, 0);
    waitingLine->addWidget(new Dot(Style::orange), 0, Qt::AlignVCenter);
    waitingLine->addWidget(dimLabel(tr("Waiting for a phone\u2026 open Tunvoy on it"), font()), 1,
                           Qt::AlignVCenter);
    column_->addWidget(waiting_);
    firstRowIndex_ = column_->count();
    // Under the last panel: rows are inserted before it.
    refusal_ = dimLabel(QString(), Style::caption(font()));
    refusal_->setObjectName(QStringLiteral("refusal"));
    refusal_->hide();
    column_->addWidget(refusal_);

    // The page for phones without the app: its address and a QR code that a
    // guest scans from a few metres.
    if (!live_.webAddress().isEmpty()) {
        auto* web = dimLabel(tr("No app? Scan this, or open %1").arg(live_.webAddress()),
                             Style::caption(font()));
        web->setObjectName(QStringLiteral("webAddress"));
        web->setTextInteractionFlags(Qt::TextSelectableByMouse);
        column_->addWidget(web);
        auto* code = new QrView(live_.webAddress());
        code->setObjectName(QStringLiteral("webCode"));
        column_->addWidget(code, 0, Qt::AlignHCenter);
    }
    addHostRow();

    overlayToggle_ = new QCheckBox(tr("Show singer waveforms at the top right of the screen"));
    overlayToggle_->setChecked(live_.overlayOn());
    connect(overlayToggle_, &QCheckBox::toggled, this, [this](bool on) { live_.setOverlayOn(on); });
    connect(&live_, &Live::overlayOnChanged, this, [this] {
        if (overlayToggle_->isChecked() != live_.overlayOn())
            overlayToggle_->setChecked(live_.overlayOn());
    });
    column_->addWidget(overlayToggle_);
    // The page's code on the overlay, for the guests in front of the TV;
    // there is no code to show while the page is off.
    if (!live_.webAddress().isEmpty()) {
        joinCodeToggle_ = new QCheckBox(tr("Show the join code on the TV"));
        joinCodeToggle_->setObjectName(QStringLiteral("joinCode"));
        joinCodeToggle_->setChecked(live_.joinCodeOn());
        connect(joinCodeToggle_, &QCheckBox::toggled, this,
                [this](bool on) { live_.setJoinCodeOn(on); });
        connect(&live_, &Live::joinCodeOnChanged, joinCodeToggle_, [this] {
            if (joinCodeToggle_->isChecked() != live_.joinCodeOn())
                joinCodeToggle_->setChecked(live_.joinCodeOn());
        });
        column_->addWidget(joinCodeToggle_);
    }
    auto* microphones = new QCheckBox(tr("Singers as microphones for games"));
    microphones->setObjectName(QStringLiteral("microphones"));
    microphones->setChecked(live_.microphonesOn());
    connect(microphones, &QCheckBox::toggled, this,
            [this](bool on) { live_.setMicrophonesOn(on); });
    connect(&live_, &Live::microphonesOnChanged, microphones, [this, microphones] {
        if (microphones->isChecked() != live_.microphonesOn())
            microphones->setChecked(live_.microphonesOn());
    });
    column_->addWidget(microphones);
    auto* output = dimLabel(live_.outputDescription(), Style::smallCaption(font()));
    output->setObjectName(QStringLiteral("output"));
    column_->addWidget(output);
    // The engine describes the output again when it comes back or changes.
    connect(&live_, &Live::outputDescriptionChanged, output,
            [this, output] { output->setText(live_.outputDescription()); });
    column_->addWidget(dimLabel(tr("Settings are saved per phone. Close this window to stop."),
                                Style::smallCaption(font())));

    scroll_->setWidget(content_);

    connect(&live_, &Live::rowsChanged, this, &ControlPanel::showRows);
    // Values changed elsewhere (the host page) show in the panels at once.
    connect(&live_, &Live::nowChanged, this, [this] {
        for (auto& [id, p] : panels_)
            p->followCells();
    });
    connect(&live_, &Live::refusalChanged, this, &ControlPanel::showRefusal);
    connect(&live_, &Live::nowChanged, this, &ControlPanel::showRefusal);
    showRows();
    showRefusal();
    fitHeight();
}

void ControlPanel::addHostRow() {
    if (live_.hostLink().isEmpty())
        return;
    auto* line = new QHBoxLayout;
    line->setContentsMargins(0, 0, 0, 0);
    // The code is the key to every singer: shown only when asked for, so that
    // a guest does not scan it off the screen.
    hostShow_ = new QPushButton(tr("Control from your phone"));
    hostShow_->setObjectName(QStringLiteral("hostShow"));
    hostShow_->setCheckable(true);
    hostRenew_ = new QPushButton(tr("New host link"));
    hostRenew_->setObjectName(QStringLiteral("hostRenew"));
    hostRenew_->setToolTip(tr("Makes a new host code; the old one stops working at once."));
    line->addWidget(hostShow_);
    line->addWidget(hostRenew_);
    line->addStretch(1);
    column_->addLayout(line);
    hostCode_ = new QWidget;
    hostCode_->setObjectName(QStringLiteral("hostCode"));
    auto* box = new QVBoxLayout(hostCode_);
    box->setContentsMargins(0, 0, 0, 0);
    hostCode_->hide();
    column_->addWidget(hostCode_);
    connect(hostShow_, &QPushButton::toggled, this, [this](bool on) { hostCode_->setVisible(on); });
    connect(hostRenew_, &QPushButton::clicked, this, [this] { live_.newHostLink(); });
    connect(&live_, &Live::hostLinkChanged, this, &ControlPanel::showHostCode);
    showHostCode();
}

void ControlPanel::showHostCode() {
    auto* box = static_cast<QVBoxLayout*>(hostCode_->layout());
    while (QLayoutItem* item = box->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    auto* text = dimLabel(tr("Scan this with your phone to control every singer from it. Anyone "
                             "who scans it can: keep it to yourself. %1")
                              .arg(live_.hostLink()),
                          Style::caption(font()));
    text->setObjectName(QStringLiteral("hostLink"));
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    box->addWidget(text);
    auto* code = new QrView(live_.hostLink());
    code->setObjectName(QStringLiteral("hostQr"));
    box->addWidget(code, 0, Qt::AlignHCenter);
}

void ControlPanel::showRefusal() {
    const bool shown = live_.refusalShown();
    if (shown && refusal_->text() != live_.refusal())
        refusal_->setText(live_.refusal());
    if (refusal_->isHidden() == shown)
        refusal_->setVisible(shown);
}

void ControlPanel::setRecordRow(RecordRow* row) {
    if (recordRow_ != nullptr || row == nullptr)
        return;
    recordRow_ = row;
    column_->insertWidget(column_->indexOf(overlayToggle_), row);
}

SingerPanel* ControlPanel::panel(std::uint64_t id) const {
    auto it = panels_.find(id);
    return it == panels_.end() ? nullptr : it->second;
}

int ControlPanel::dividerCount() const {
    return static_cast<int>(findChildren<QFrame*>(QStringLiteral("divider")).size());
}

void ControlPanel::showRows() {
    const auto& rows = live_.rows();
    std::vector<std::uint64_t> order;
    order.reserve(rows.size());
    for (const SingerRow& row : rows)
        order.push_back(row.id);

    if (order != order_) {
        // The list of phones changed: keep the panels of the phones still
        // there (with their local values), end the others, lay out anew.
        for (QWidget* w : shown_)
            column_->removeWidget(w);
        for (QWidget* w : shown_)
            if (w->objectName() == QStringLiteral("divider")) {
                w->setObjectName(QString());
                w->hide();
                w->deleteLater();
            }
        shown_.clear();
        std::map<std::uint64_t, SingerPanel*> kept;
        for (const SingerRow& row : rows) {
            auto it = panels_.find(row.id);
            SingerPanel* p = nullptr;
            if (it != panels_.end()) {
                p = it->second;
                panels_.erase(it);
            } else {
                p = new SingerPanel(live_, row, live_.singer(row.slot), this);
            }
            kept[row.id] = p;
            shown_.push_back(p);
            shown_.push_back(divider());
        }
        for (auto& [id, gone] : panels_) {
            gone->hide();
            gone->deleteLater();
        }
        panels_ = std::move(kept);
        int index = firstRowIndex_;
        for (QWidget* w : shown_) {
            column_->insertWidget(index++, w);
            w->show();
        }
        waiting_->setVisible(rows.empty());
        order_ = std::move(order);
    }
    for (const SingerRow& row : rows)
        panels_.at(row.id)->setRow(row);
}

int ControlPanel::contentHeight() const {
    return column_->hasHeightForWidth() ? column_->totalHeightForWidth(windowWidth)
                                        : column_->totalSizeHint().height();
}

QRect ControlPanel::workArea() const {
    const QScreen* where = screen() ? screen() : QGuiApplication::primaryScreen();
    return where ? where->availableGeometry() : QRect();
}

void ControlPanel::fitHeight() {
    if (fitting_)
        return;
    fitting_ = true;
    // The window frame's own height, once the window manager has told it.
    fittedFrame_ = windowFrame();
    const int frame = fittedFrame_.top() + fittedFrame_.bottom();
    const QRect area = workArea();
    const int content = contentHeight();
    const int cap = area.isValid() ? std::max(area.height() - frame, minimumUserHeight) : content;
    const int fit = std::min(content, cap);
    // A window that showed all it could keeps doing so as its content grows;
    // one the user made shorter keeps its height and scrolls.
    const bool following = height() >= fitted_;
    fitted_ = fit;
    setMinimumSize(windowWidth, std::min(fit, minimumUserHeight));
    setMaximumSize(windowWidth, fit);
    if (following && height() != fit)
        resize(windowWidth, fit);
    keepOnScreen(area);
    fitting_ = false;
}

QMargins ControlPanel::windowFrame() const {
    // Asked of the window itself: the widget keeps the frame it saw at the
    // last move or resize, and the window manager may tell it later.
    const QWindow* window = windowHandle();
    return window ? window->frameMargins() : QMargins();
}

void ControlPanel::refitOnNewFrame() {
    if (isVisible() && windowFrame() != fittedFrame_)
        fitHeight();
}

void ControlPanel::keepOnScreen(const QRect& area) {
    if (!isVisible() || !area.isValid())
        return;
    const QRect outside = geometry().marginsAdded(fittedFrame_);
    int top = outside.top();
    if (outside.bottom() > area.bottom())
        top = area.bottom() + 1 - outside.height();
    top = std::max(top, area.top());
    // Moved by the difference: move() counts in the frame the widget saw
    // last, which may be older than the one told by now.
    if (top != outside.top())
        move(pos() + QPoint(0, top - outside.top()));
}

bool ControlPanel::eventFilter(QObject* watched, QEvent* e) {
    if (watched == content_ && e->type() == QEvent::LayoutRequest) {
        const bool handled = QWidget::eventFilter(watched, e);
        // After the content has handled the request itself.
        QMetaObject::invokeMethod(this, &ControlPanel::fitHeight, Qt::QueuedConnection);
        return handled;
    }
    return QWidget::eventFilter(watched, e);
}

void ControlPanel::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    fitHeight();
}

void ControlPanel::moveEvent(QMoveEvent* e) {
    QWidget::moveEvent(e);
    // The frame's size is known from the first move after mapping on, and
    // another screen has another work area.
    fitHeight();
}

void ControlPanel::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    refitOnNewFrame();
}

bool ControlPanel::nativeEvent(const QByteArray& eventType, void* message, qintptr* result) {
    // On X11 the window manager tells the frame's size in a property of the
    // window (_NET_FRAME_EXTENTS), perhaps after it has placed the window and
    // without moving or resizing it. Qt takes note of a changed property
    // after this returns, hence the queued look at the frame.
    if (eventType == "xcb_generic_event_t") {
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY)
            QMetaObject::invokeMethod(this, &ControlPanel::refitOnNewFrame, Qt::QueuedConnection);
    }
    return QWidget::nativeEvent(eventType, message, result);
}

void ControlPanel::closeEvent(QCloseEvent* e) {
    e->accept();
    QCoreApplication::quit();
}
