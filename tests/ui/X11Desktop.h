#pragma once

// A real X desktop for one test: its own Xvfb at 1600 x 1000 (or another
// size), optionally a
// window manager (openbox, or xfwm4 on a private D-Bus session bus) and a
// compositor (xcompmgr), and a QApplication on the xcb platform. Each test
// process builds at most one.

#include <array>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include "support/Process.h"

namespace uitest {

using namespace std::chrono_literals;

class X11Desktop {
  public:
    static constexpr int width = 1600, height = 1000;

    // wm: "none", "openbox" or "xfwm4", and "+xcompmgr" after it for a
    // compositor too (startCompositor); screen: the screen's size in
    // pixels. Check problem() afterwards ("" when the desktop is up).
    explicit X11Desktop(std::string wm, QSize screen = QSize(width, height)) {
        const auto plus = wm.find('+');
        const bool compositor = plus != std::string::npos && wm.substr(plus + 1) == "xcompmgr";
        wm_ = wm.substr(0, plus);
        wm = wm_;
        setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1);
        // Under load a fresh display has now and then refused the window
        // manager ("Failed to open the display") or kept it from coming up
        // within its time: a new server and window manager, twice at most.
        for (int attempt = 0; attempt < 3; ++attempt) {
            problem_.clear();
            if (startDisplay(wm, screen))
                break;
            wmProcess_.reset();
            bus_.reset();
            xvfb_.reset();
        }
        if (!problem_.empty())
            return;

        static int argc = 1;
        static char name[] = "ui_x11_test";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QApplication>(argc, argv);
        if (compositor && !startCompositor())
            problem_ = "xcompmgr did not come up: " + compositor_->output();
    }

    ~X11Desktop() {
        app_.reset();
        compositor_.reset();
        wmProcess_.reset();
        bus_.reset();
    }

    // Starts xcompmgr, a compositing manager of its own (the window manager
    // composites nothing), and waits until it owns the screen's compositing
    // selection; stopCompositor ends it by its PID.
    bool startCompositor() {
        compositor_ = std::make_unique<testsupport::Child>(
            std::vector<std::string>{"/bin/sh", "-c", "exec /usr/bin/xcompmgr 2>&1"},
            std::map<std::string, std::string>{{"DISPLAY", display_}});
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (compositorOwner() != 0)
                return true;
            if (compositor_->wait(50ms) != -1)
                return false;
        }
        return false;
    }
    void stopCompositor() { compositor_.reset(); }

    // The window that owns _NET_WM_CM_S0 (0 for none): the compositor.
    unsigned long compositorOwner() const {
        // xdotool and xprop do not show selection owners; xclip is not
        // everywhere. The X server says it through Qt's connection.
        auto* x11 =
            qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
        if (!x11)
            return 0;
        xcb_connection_t* c = x11->connection();
        const char name[] = "_NET_WM_CM_S0";
        auto* atom =
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr);
        if (!atom)
            return 0;
        auto* owner =
            xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr);
        const unsigned long id = owner ? owner->owner : 0;
        std::free(atom);
        std::free(owner);
        return id;
    }

    // Saves the screen (or the part `area` of it) as NAME.png into
    // $TUNVOY_SCREENSHOTS, when that names a directory (for looking at a
    // failure, or for the docs).
    static void saveScreen(const std::string& name, QRect area = QRect(0, 0, -1, -1)) {
        const char* dir = std::getenv("TUNVOY_SCREENSHOTS");
        if (dir && *dir)
            QGuiApplication::primaryScreen()
                ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
                .save(QString::fromStdString(std::string(dir) + "/" + name + ".png"));
    }

    // Empty when the desktop is up, else what went wrong.
    const std::string& problem() const { return problem_; }
    bool managed() const { return wm_ != "none"; }
    const std::string& display() const { return display_; }

    testsupport::ProcessResult x(const std::string& program, std::vector<std::string> args) const {
        args.insert(args.begin(), "/usr/bin/" + program);
        return testsupport::run(args, {{"DISPLAY", display_}}, 20s);
    }

    // The root window's mapped children, topmost first.
    std::vector<unsigned long> stackingTopFirst() const {
        // xwininfo lists the children top to bottom.
        const auto tree = x("xwininfo", {"-root", "-children"});
        std::vector<unsigned long> ids;
        std::istringstream lines(tree.output);
        std::string line;
        bool inChildren = false;
        while (std::getline(lines, line)) {
            if (line.find("children:") != std::string::npos) {
                inChildren = true;
                continue;
            }
            const auto at = line.find("0x");
            if (inChildren && at != std::string::npos)
                ids.push_back(std::stoul(line.substr(at), nullptr, 16));
        }
        return ids;
    }

    // The child of the root window that holds `window`: the window manager's
    // frame around it, or the window itself.
    unsigned long topLevelOf(unsigned long window) const {
        for (int depth = 0; depth < 10; ++depth) {
            const auto info = x("xwininfo", {"-id", std::to_string(window), "-children"});
            const auto at = info.output.find("Parent window id: ");
            if (at == std::string::npos)
                return 0;
            const std::string rest = info.output.substr(at + 18);
            if (rest.find("(the root window)") < rest.find('\n'))
                return window;
            window = std::stoul(rest, nullptr, 16);
        }
        return 0;
    }

    // The first window whose xwininfo line contains `title` (with its quotes,
    // say "\"Tunvoy\": ("), or 0.
    unsigned long windowTitled(const std::string& title) const {
        const auto tree = x("xwininfo", {"-root", "-tree"});
        std::istringstream lines(tree.output);
        std::string line;
        while (std::getline(lines, line))
            if (line.find(title) != std::string::npos)
                return std::stoul(line.substr(line.find("0x")), nullptr, 16);
        return 0;
    }

    // Whether `window` is viewable (mapped, and its ancestors too).
    bool viewable(unsigned long window) const {
        const auto info = x("xwininfo", {"-id", std::to_string(window)});
        return info.output.find("Map State: IsViewable") != std::string::npos;
    }

    // The colour on the screen at a point (a screenshot of one pixel).
    static QColor screenPixel(QPoint at) {
        const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0, at.x(), at.y(), 1, 1);
        return shot.toImage().pixelColor(0, 0);
    }

  private:
    // Starts Xvfb and the window manager `wm` ("none" for none) and waits
    // for them; false, with problem_ saying why, when they do not come up.
    bool startDisplay(const std::string& wm, QSize screen) {
        // -displayfd picks a free display number and prints it.
        // Its standard error is kept open (a write to a closed one would end
        // it): Xvfb reports there each display number it finds taken.
        xvfb_ = std::make_unique<testsupport::Child>(std::vector<std::string>{
            "/bin/sh", "-c",
            "exec /usr/bin/Xvfb -displayfd 1 -screen 0 " + std::to_string(screen.width()) + "x" +
                std::to_string(screen.height()) + "x24 -nolisten tcp 2>/dev/null"});
        if (!xvfb_->waitFor("\n", 20s)) {
            problem_ = "Xvfb did not start";
            return false;
        }
        display_ = ":" + std::to_string(std::stoi(xvfb_->output()));
        setenv("DISPLAY", display_.c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);

        // A child's standard error is closed: the window managers' warnings
        // go to standard output instead, where they are kept for a failure.
        if (wm == "openbox") {
            wmProcess_ = std::make_unique<testsupport::Child>(
                std::vector<std::string>{"/bin/sh", "-c",
                                         "exec /usr/bin/openbox --sm-disable 2>&1"},
                std::map<std::string, std::string>{{"DISPLAY", display_}});
        } else if (wm == "xfwm4") {
            // xfwm4 reads its settings over D-Bus: a session bus of its own,
            // ended by PID with the test.
            bus_ = std::make_unique<testsupport::Child>(std::vector<std::string>{
                "/bin/sh", "-c",
                "exec /usr/bin/dbus-daemon --session --nofork --nopidfile --print-address=1 "
                "2>/dev/null"});
            if (!bus_->waitFor("\n", 20s)) {
                problem_ = "dbus-daemon did not start";
                return false;
            }
            std::string address = bus_->output();
            address.erase(address.find('\n'));
            wmProcess_ = std::make_unique<testsupport::Child>(
                std::vector<std::string>{"/bin/sh", "-c",
                                         "exec /usr/bin/xfwm4 --compositor=off 2>&1"},
                std::map<std::string, std::string>{{"DISPLAY", display_},
                                                   {"DBUS_SESSION_BUS_ADDRESS", address},
                                                   {"NO_AT_BRIDGE", "1"},
                                                   {"GTK_A11Y", "none"}});
        }
        if (wmProcess_ && !waitForWindowManager()) {
            problem_ += wm + " did not come up: " + wmProcess_->output();
            return false;
        }
        return true;
    }

    bool waitForWindowManager() {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto props = x("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK", "_NET_WORKAREA"});
            if (props.output.find("window id") != std::string::npos &&
                props.output.find("_NET_WORKAREA(CARDINAL)") != std::string::npos)
                return true;
            const int status = wmProcess_->wait(50ms);
            if (status != -1) {
                problem_ = "exit status " + std::to_string(status) + "; ";
                return false; // it ended
            }
        }
        return false;
    }

    std::string wm_;
    std::string problem_;
    std::string display_;
    testsupport::TempDir config_;
    std::unique_ptr<testsupport::Child> xvfb_;
    std::unique_ptr<testsupport::Child> bus_;
    std::unique_ptr<testsupport::Child> wmProcess_;
    std::unique_ptr<testsupport::Child> compositor_;
    std::unique_ptr<QApplication> app_;
};

} // namespace uitest
