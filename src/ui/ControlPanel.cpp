#include "ui/ControlPanel.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "ui/Dot.h"
#include "ui/Live.h"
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

ControlPanel::ControlPanel(Live& live, const QString& outputDescription, QWidget* parent)
    : QWidget(parent), live_(live) {
    setWindowTitle(QStringLiteral("Tunvoy"));
    setObjectName(QStringLiteral("main")); // the window's identifier
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(20, 20, 20, 20);
    column_->setSpacing(16);

    auto* heading = new QLabel(QStringLiteral("Singers"));
    heading->setFont(Style::headline(font()));
    column_->addWidget(heading);

    waiting_ = new QWidget;
    auto* waitingLine = new QHBoxLayout(waiting_);
    waitingLine->setContentsMargins(0, 0, 0, 0);
    waitingLine->addWidget(new Dot(Style::orange), 0, Qt::AlignVCenter);
    waitingLine->addWidget(
        dimLabel(QStringLiteral("Waiting for a phone\u2026 open Tunvoy on it"), font()), 1,
        Qt::AlignVCenter);
    column_->addWidget(waiting_);
    firstRowIndex_ = column_->count();

    overlayToggle_ =
        new QCheckBox(QStringLiteral("Show singer waveforms at the top right of the screen"));
    overlayToggle_->setChecked(live_.overlayOn());
    connect(overlayToggle_, &QCheckBox::toggled, this, [this](bool on) { live_.setOverlayOn(on); });
    connect(&live_, &Live::overlayOnChanged, this, [this] {
        if (overlayToggle_->isChecked() != live_.overlayOn())
            overlayToggle_->setChecked(live_.overlayOn());
    });
    column_->addWidget(overlayToggle_);
    column_->addWidget(dimLabel(outputDescription, Style::smallCaption(font())));
    column_->addWidget(
        dimLabel(QStringLiteral("Settings are saved per phone. Close this window to stop."),
                 Style::smallCaption(font())));

    connect(&live_, &Live::rowsChanged, this, &ControlPanel::showRows);
    showRows();
    fitHeight();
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

void ControlPanel::fitHeight() {
    // Fixed width, height of the content: the user cannot resize the window.
    const int h = column_->hasHeightForWidth() ? column_->totalHeightForWidth(windowWidth)
                                               : column_->totalSizeHint().height();
    setFixedSize(windowWidth, h);
}

bool ControlPanel::event(QEvent* e) {
    if (e->type() == QEvent::LayoutRequest) {
        const bool handled = QWidget::event(e);
        fitHeight();
        return handled;
    }
    return QWidget::event(e);
}

void ControlPanel::closeEvent(QCloseEvent* e) {
    e->accept();
    QCoreApplication::quit();
}
