#include "ui/JoinCard.h"

#include <algorithm>

#include <QFontMetrics>
#include <QPainter>

#include "ui/SingerCard.h"

JoinCard::JoinCard(const QString& address, QWidget* parent)
    : QWidget(parent), address_(address), code_(QrCode::encode(address.toStdString())) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFont(SingerCard::nameFont());
    const int content = cardWidth() - 2 * padH;
    module_ = moduleFor(code_.size + 2 * quietModules, content);

    // The address in full, in the largest size up to 15 points that fits.
    addressFont_.setFamilies({QStringLiteral("DejaVu Sans"), QStringLiteral("Sans Serif")});
    for (int px = addressPixels; px >= minAddressPixels; --px) {
        addressFont_.setPixelSize(px);
        if (QFontMetrics(addressFont_).horizontalAdvance(address_) <= content)
            break;
    }
    resize(sizeHint());
}

QString JoinCard::title() {
    //: The overlay's card with the QR code of the page for phones
    //: without the app.
    return tr("Sing with your phone");
}

int JoinCard::cardWidth() {
    return SingerCard::padH + SingerCard::nameMaxWidth + SingerCard::gap + SingerCard::waveWidth +
           SingerCard::padH;
}

int JoinCard::moduleFor(int modules, int width) {
    modules = std::max(modules, 1);
    const int aimed = std::max(minModule, codeSide / modules);
    // A code too large for the card at 5 points a module (an address far
    // longer than any this program serves) still fits, with smaller modules.
    return std::max(1, std::min(aimed, width / modules));
}

int JoinCard::titleHeight() const {
    return QFontMetrics(font()).height();
}

int JoinCard::addressHeight() const {
    return QFontMetrics(addressFont_).height();
}

QRect JoinCard::codeRect() const {
    const int side = (code_.size + 2 * quietModules) * module_;
    return {(cardWidth() - side) / 2, padV + titleHeight() + spacing, side, side};
}

QSize JoinCard::sizeHint() const {
    return {cardWidth(), codeRect().bottom() + 1 + spacing + addressHeight() + padV};
}

void JoinCard::setOpacity(qreal opacity) {
    opacity_ = opacity;
    update();
}

void JoinCard::paintEvent(QPaintEvent*) {
    const qreal ratio = devicePixelRatioF();
    if (drawn_.size() != size() * ratio || drawn_.devicePixelRatio() != ratio) {
        drawn_ = QPixmap(size() * ratio);
        drawn_.setDevicePixelRatio(ratio);
        drawn_.fill(Qt::transparent);
        QPainter p(&drawn_);
        SingerCard::paintBackground(p, QRectF(rect()));

        p.setPen(Qt::white);
        p.setFont(font());
        p.drawText(QRect(0, padV, width(), titleHeight()), Qt::AlignCenter, title());
        const QRect code = codeRect();
        p.setFont(addressFont_);
        p.drawText(QRect(0, code.bottom() + 1 + spacing, width(), addressHeight()), Qt::AlignCenter,
                   address_);

        // The modules in whole device pixels, without antialiasing: sharp
        // edges are what a scanner reads best.
        p.setRenderHint(QPainter::Antialiasing, false);
        p.resetTransform();
        p.scale(1.0 / ratio, 1.0 / ratio); // device pixels from here on
        const int px = std::max(1, static_cast<int>(module_ * ratio));
        const QPoint at(static_cast<int>(code.x() * ratio), static_cast<int>(code.y() * ratio));
        const int modules = code_.size + 2 * quietModules;
        if (code_.size > 0) // an address that could not be encoded: the text alone
            p.fillRect(QRect(at, QSize(modules * px, modules * px)), Qt::white);
        for (int y = 0; y < code_.size; ++y)
            for (int x = 0; x < code_.size; ++x)
                if (code_.at(x, y))
                    p.fillRect(at.x() + (x + quietModules) * px, at.y() + (y + quietModules) * px,
                               px, px, Qt::black);
    }
    QPainter p(this);
    p.setOpacity(opacity_);
    p.drawPixmap(0, 0, drawn_);
}
