#include "ui/OverlayWindow.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/shape.h>
#include <xcb/xcb.h>

#include "ui/AppIcon.h"
#include "ui/OverlayView.h"

namespace {

template <typename T> using Reply = std::unique_ptr<T, decltype(&std::free)>;

xcb_connection_t* x11Connection() {
    // The offscreen platform offers the interface without a connection.
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

xcb_atom_t internAtom(xcb_connection_t* c, const char* name) {
    const auto cookie = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(qstrlen(name)), name);
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookie, nullptr), &std::free);
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

} // namespace

// Bypassing the window manager (an override-redirect window on X11) is what
// keeps a frame from being put around the panel: the frame would not share
// the panel's empty input shape and would swallow clicks. The window manager
// then neither stacks nor hides the panel, so it is on every desktop and in
// no task bar, and it stays on top by raising itself (keepOnTop).
OverlayWindow::OverlayWindow(Live& live)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::BypassWindowManagerHint | Qt::WindowDoesNotAcceptFocus |
                           Qt::WindowTransparentForInput | Qt::NoDropShadowWindowHint) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_QuitOnClose, false);
    setFocusPolicy(Qt::NoFocus);
    setWindowTitle(tr("Tunvoy overlay"));
    setWindowIcon(appIcon());
    setFixedSize(panelWidth, panelHeight);

    view_ = new OverlayView(live, this);
    auto* fill = new QVBoxLayout(this);
    fill->setContentsMargins(0, 0, 0, 0);
    fill->addWidget(view_);
    connect(view_, &OverlayView::extentChanged, this, &OverlayWindow::fit);
    connect(view_, &OverlayView::cardAreaChanged, this, &OverlayWindow::applyShape);

    setX11Hints();
    findCompositorSelection();
    followCompositor(); // before the window is first shown: no black flash
    onTop_.setInterval(raiseIntervalMs);
    connect(&onTop_, &QTimer::timeout, this, &OverlayWindow::keepOnTop);
    connect(&onTop_, &QTimer::timeout, this, &OverlayWindow::followCompositor);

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

int OverlayWindow::heightFor(int extent, const QRect& available) {
    const int room = available.height() - topMargin;
    return std::max(panelHeight, std::min(extent, room));
}

void OverlayWindow::fit() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    const int h = screen ? heightFor(view_->extent(), screen->availableGeometry()) : panelHeight;
    if (h != height())
        setFixedSize(panelWidth, h);
}

void OverlayWindow::place() {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    fit();
    move(topLeft(screen->availableGeometry(), size()));
}

void OverlayWindow::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    if (x11Connection())
        onTop_.start();
}

void OverlayWindow::hideEvent(QHideEvent* e) {
    onTop_.stop();
    QWidget::hideEvent(e);
}

// Windows stack bottom to top in the root window's list of children. The
// panel is raised when a mapped window that the window manager handles (a
// frame, or a plain client without a window manager) lies above it. Other
// override-redirect windows (menus, tooltips, other overlays) are left above:
// they are short-lived and the panel would only cover them.
bool OverlayWindow::keepOnTop() {
    xcb_connection_t* c = x11Connection();
    if (!c || !isVisible())
        return false;
    const auto self = static_cast<xcb_window_t>(winId());
    Reply<xcb_query_tree_reply_t> own(xcb_query_tree_reply(c, xcb_query_tree(c, self), nullptr),
                                      &std::free);
    if (!own)
        return false;
    Reply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(c, xcb_query_tree(c, own->root), nullptr), &std::free);
    if (!tree)
        return false;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    const auto at = std::find(children, children + count, self);
    if (at == children + count)
        return false;
    std::vector<xcb_get_window_attributes_cookie_t> asked;
    for (const xcb_window_t* w = at + 1; w != children + count; ++w)
        asked.push_back(xcb_get_window_attributes(c, *w));
    bool covered = false;
    for (const auto& cookie : asked) {
        Reply<xcb_get_window_attributes_reply_t> a(
            xcb_get_window_attributes_reply(c, cookie, nullptr), &std::free);
        if (a && a->map_state == XCB_MAP_STATE_VIEWABLE && !a->override_redirect)
            covered = true;
    }
    if (!covered)
        return false;
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(c, self, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    xcb_flush(c);
    return true;
}

bool OverlayWindow::compositorRunning() const {
    xcb_connection_t* c = x11Connection();
    if (!c || compositorSelection_ == XCB_ATOM_NONE)
        return false;
    Reply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, compositorSelection_), nullptr),
        &std::free);
    return owner && owner->owner != XCB_WINDOW_NONE;
}

// The compositing manager of the screen that Qt opened (the one $DISPLAY
// names, 0 when it names none) owns _NET_WM_CM_S<screen>. Without the Shape
// extension (no X server of this century lacks it) the window stays whole.
void OverlayWindow::findCompositorSelection() {
    xcb_connection_t* c = x11Connection();
    if (!c)
        return;
    const xcb_query_extension_reply_t* shape = xcb_get_extension_data(c, &xcb_shape_id);
    canShape_ = shape && shape->present;
    char* host = nullptr;
    int display = 0;
    int screen = 0;
    if (!xcb_parse_display(nullptr, &host, &display, &screen))
        screen = 0;
    std::free(host);
    const std::string name = "_NET_WM_CM_S" + std::to_string(screen);
    compositorSelection_ = internAtom(c, name.c_str());
}

void OverlayWindow::followCompositor() {
    xcb_connection_t* c = x11Connection();
    if (!c)
        return;
    const bool shape = canShape_ && !compositorRunning();
    if (shape == shaped_)
        return;
    shaped_ = shape;
    if (shaped_) {
        applyShape();
        return;
    }
    // Blended again: the whole window, transparent outside the cards.
    xcb_shape_mask(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, static_cast<xcb_window_t>(winId()),
                   0, 0, XCB_PIXMAP_NONE);
    xcb_flush(c);
}

// The window's bounding shape becomes the cards' outlines; with no card it
// is empty and the window shows nothing. (QWidget::setMask cannot say
// "nothing": an empty mask means no mask.) The input shape stays empty.
void OverlayWindow::applyShape() {
    xcb_connection_t* c = x11Connection();
    if (!c || !shaped_)
        return;
    const QRegion area =
        view_->cardArea(devicePixelRatioF()).translated(view_->pos() * devicePixelRatioF());
    std::vector<xcb_rectangle_t> rects;
    rects.reserve(static_cast<std::size_t>(area.rectCount()));
    for (const QRect& r : area)
        rects.push_back({static_cast<std::int16_t>(r.x()), static_cast<std::int16_t>(r.y()),
                         static_cast<std::uint16_t>(r.width()),
                         static_cast<std::uint16_t>(r.height())});
    xcb_shape_rectangles(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, XCB_CLIP_ORDERING_UNSORTED,
                         static_cast<xcb_window_t>(winId()), 0, 0,
                         static_cast<std::uint32_t>(rects.size()), rects.data());
    xcb_flush(c);
}

void OverlayWindow::watchScreen(QScreen* screen) {
    connect(screen, &QScreen::geometryChanged, this, &OverlayWindow::place, Qt::QueuedConnection);
    connect(screen, &QScreen::availableGeometryChanged, this, &OverlayWindow::place,
            Qt::QueuedConnection);
}

// On X11 the "every desktop, no task bar, no pager, above" wishes are hints
// of the window manager protocol (EWMH) that Qt has no flags for. A window
// manager does not read them from an override-redirect window, whose
// bypassing already has those effects; they stay for pagers, task bars and
// compositors that look at every window, and for a window manager that
// would manage the panel anyway. They are set before the window is first
// mapped; Qt merges its own _NET_WM_STATE entries into the list.
void OverlayWindow::setX11Hints() {
    xcb_connection_t* c = x11Connection();
    if (!c)
        return; // another windowing system: the Qt flags are all there is
    const auto window = static_cast<xcb_window_t>(winId());

    auto atom = [c](const char* name) { return internAtom(c, name); };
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
