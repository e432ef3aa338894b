// The host page and the control window of the real program (TunvoyReceiver,
// windowed) on a real X server: the overlay switch clicked in the control
// window shows on the host page's event stream, and "New host link" clicked
// there ends the old key's access at once (its stream ends, its requests
// get 403 and change nothing) while the new key, kept in the file, works.
//
// Where the buttons are: a window of the same content, built in this
// process with the same texts and never put on the screen, gives each
// control's place in the window.

#include <fstream>
#include <regex>
#include <string>

#include <QCheckBox>
#include <QPushButton>
#include <QTest>

#include "UiTest.h"
#include "X11Desktop.h"
#include "recording/SessionRecorder.h"
#include "support/LiveRig.h"
#include "ui/ControlPanel.h"
#include "ui/Live.h"
#include "ui/RecordRow.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Child;
using uitest::X11Desktop;

// The first number after `label` in xwininfo's text, or -1.
int field(const std::string& text, const std::string& label) {
    const auto at = text.find(label);
    if (at == std::string::npos)
        return -1;
    return std::atoi(text.c_str() + at + label.size());
}

std::string keyIn(const std::string& file) {
    std::ifstream in(file);
    std::string key;
    std::getline(in, key);
    return key;
}

// One request to the host routes through curl; the status.
int request(const std::string& path, const std::string& key, const std::string& body = {}) {
    std::vector<std::string> argv{
        "/usr/bin/curl", "-sk", "--max-time",   "20", "-o",
        "/dev/null",     "-w",  "%{http_code}", "-H", "X-Host-Key: " + key};
    if (!body.empty()) {
        argv.push_back("--data-binary");
        argv.push_back(body);
    }
    argv.push_back("https://127.0.0.1:50506" + path);
    return std::atoi(testsupport::run(argv, {}, 30s).output.c_str());
}

TEST(HostLinkInTheProgram, TheControlWindowsChangesReachTheHostPageAndANewLinkEndsTheOld) {
    testsupport::LiveRig rig;
    if (!rig.skipReason.empty())
        GTEST_SKIP() << rig.skipReason;
    ASSERT_EQ(rig.failure, "");
    X11Desktop desk("openbox");
    ASSERT_EQ(desk.problem(), "");
    setenv("LANGUAGE", "en", 1);
    auto receiver = rig.startReceiver({});
    ASSERT_TRUE(receiver->waitFor("phones without the app: ", 20s)) << receiver->output();
    ASSERT_TRUE(receiver->waitFor("/\n", 5s));
    std::smatch m;
    const std::string out = receiver->output();
    ASSERT_TRUE(
        std::regex_search(out, m, std::regex("phones without the app: (https://[^\n]+/)\n")));
    const std::string address = m[1];
    // With a window the link is shown there, not printed.
    EXPECT_EQ(out.find("host page: "), std::string::npos) << out;
    const std::string keyFile = rig.home.path() + "/config/tunvoy/host.key";
    const std::string oldKey = keyIn(keyFile);
    ASSERT_EQ(oldKey.size(), 32u);

    unsigned long window = 0;
    ASSERT_TRUE(uitest::waitUntil(
        [&] { return (window = desk.windowTitled("\"Tunvoy\": (")) != 0; }, 20000))
        << receiver->output();
    // Mapped, and placed where the window manager and the window's own
    // fitting leave it (the same place twice, half a second apart).
    const auto place = [&] {
        const auto info = desk.x("xwininfo", {"-id", std::to_string(window)});
        if (info.output.find("Map State: IsViewable") == std::string::npos)
            return QPoint(-1, -1);
        return QPoint(field(info.output, "Absolute upper-left X:"),
                      field(info.output, "Absolute upper-left Y:"));
    };
    QPoint origin(-1, -1);
    ASSERT_TRUE(uitest::waitUntil(
        [&] {
            const QPoint before = place();
            uitest::waitUntil([] { return false; }, 500);
            origin = place();
            return origin.x() >= 0 && origin == before;
        },
        20000));

    // The same content, off the screen: where its controls are.
    uitest::SixSingers six;
    six.live->setWebAddress(QString::fromStdString(address));
    six.live->setHostLink(QString::fromStdString(address + "host#" + oldKey));
    SessionRecorder recorder([](const std::string&) {});
    ControlPanel twin(*six.live);
    twin.setRecordRow(new RecordRow(recorder, [] { return std::string(); }));
    twin.setAttribute(Qt::WA_DontShowOnScreen);
    twin.show();
    QApplication::processEvents();
    const auto at = [&](QWidget* w, QPoint inside) {
        const QPoint p = origin + w->mapTo(&twin, inside);
        return std::vector<std::string>{"mousemove", std::to_string(p.x()), std::to_string(p.y()),
                                        "click", "1"};
    };
    QCheckBox* toggle = twin.overlayToggle();
    const QPoint onBox(8, toggle->height() / 2);
    QPushButton* renew = twin.hostRenew();
    ASSERT_NE(renew, nullptr);

    Child stream({"/usr/bin/curl", "-skN", "-H", "X-Host-Key: " + oldKey,
                  "https://127.0.0.1:50506/host/events"});
    ASSERT_TRUE(stream.waitFor("\"overlay\":true", 20s)) << stream.output();

    // The overlay switch, clicked in the control window: the host page shows
    // it off.
    // (A click that the window did not take yet changes nothing: it is
    // made again.)
    bool off = false;
    for (int attempt = 0; attempt < 3 && !off; ++attempt) {
        ASSERT_EQ(desk.x("xdotool", at(toggle, onBox)).status, 0);
        off = stream.waitFor("\"overlay\":false", 5s);
    }
    EXPECT_TRUE(off) << "the switch at " << onBox.x() << "," << onBox.y();

    // "New host link": the old page's stream ends, the old key is refused,
    // the new one (in the file) works.
    bool ended = false;
    for (int attempt = 0; attempt < 3 && !ended; ++attempt) {
        ASSERT_EQ(desk.x("xdotool", at(renew, renew->rect().center())).status, 0);
        ended = stream.wait(5s) == 0;
    }
    EXPECT_TRUE(ended) << "the old key's stream ended";
    const std::string newKey = keyIn(keyFile);
    EXPECT_NE(newKey, oldKey);
    EXPECT_EQ(newKey.size(), 32u);
    EXPECT_EQ(request("/host/events", oldKey), 403);
    EXPECT_EQ(request("/host/change", oldKey, "what=overlay&value=1"), 403);
    Child fresh({"/usr/bin/curl", "-skN", "-H", "X-Host-Key: " + newKey,
                 "https://127.0.0.1:50506/host/events"});
    EXPECT_TRUE(fresh.waitFor("\"overlay\":false", 20s)) << "nothing changed with the old key";
    EXPECT_EQ(request("/host/change", newKey, "what=overlay&value=1"), 200);
    EXPECT_TRUE(fresh.waitFor("\"overlay\":true", 10s));
    receiver->stop();
}

} // namespace
