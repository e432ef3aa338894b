#include "ui/OverlayWindow.h"

#include <array>
#include <cstdint>
#include <cstdlib>

#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include "ui/OverlayView.h"

OverlayWindow::OverlayWindow(Live& live)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::WindowDoesNotAcceptFocus | Qt::WindowTransparentForInput |
                           Qt::NoDropShadowWindowHint) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_QuitOnClose, false);
    setFocusPolicy(Qt::NoFocus);
    setWindowTitle(QStringLiteral("Tunvoy overlay"));
    setFixedSize(panelWidth, panelHeight);

    view_ = new OverlayView(live, this);
    auto* fill = new QVBoxLayout(this);
    fill->setContentsMargins(0, 0, 0, 0);
    fill->addWidget(view_);

    setX11Hints();

    // Queued: the screens' work areas are settled by the time it runs.
    auto* app = qGuiApp;
    connect(app, &QGuiApplication::primaryScreenChanged, this, &OverlayWindow::place,
            Qt::QueuedConnection);
    connect(app, &QGuiApplication::screenRemoved, this, &OverlayWindow::place,
            Qt::QueuedConnection);
    connect(app, &QGuiApplication::screenAdded, this, [this](QScreen* screen) {
        watchScreen(screen);
        QMetaObject::invokeMethod(this, &OverlayWindow::place, Qt::QueuedConnection);
    });
    for (QScreen* screen : QGuiApplication::screens())
        watchScreen(screen);
}

QPoint OverlayWindow::topLeft(const QRect& available, QSize size) {
    return {available.x() + available.width() - size.width() - rightMargin,
            available.y() + topMargin};
}

void OverlayWindow::place() {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    move(topLeft(screen->availableGeometry(), size()));
}

void OverlayWindow::watchScreen(QScreen* screen) {
    connect(screen, &QScreen::geometryChanged, this, &OverlayWindow::place, Qt::QueuedConnection);
    connect(screen, &QScreen::availableGeometryChanged, this, &OverlayWindow::place,
            Qt::QueuedConnection);
}

// On X11 the "every desktop, no task bar, no pager" wishes are hints of the
// window manager protocol (EWMH) that Qt has no flags for. They are set on
// the window before it is first mapped; Qt merges its own _NET_WM_STATE
// entries (above) into the list when it maps the window.
void OverlayWindow::setX11Hints() {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11)
        return; // another windowing system: the Qt flags are all there is
    xcb_connection_t* c = x11->connection();
    const auto window = static_cast<xcb_window_t>(winId());

    auto atom = [c](const char* name) -> xcb_atom_t {
        const auto cookie = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(qstrlen(name)), name);
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookie, nullptr);
        const xcb_atom_t a = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        return a;
    };
    const std::array<xcb_atom_t, 4> states = {
        atom("_NET_WM_STATE_SKIP_TASKBAR"), atom("_NET_WM_STATE_SKIP_PAGER"),
        atom("_NET_WM_STATE_STICKY"), atom("_NET_WM_STATE_ABOVE")};
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 32,
                        static_cast<std::uint32_t>(states.size()), states.data());
    const std::uint32_t allDesktops = 0xFFFFFFFFu;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_DESKTOP"),
                        XCB_ATOM_CARDINAL, 32, 1, &allDesktops);
    xcb_flush(c);
}
