// The control window's switch "Singers as microphones for games", clicked
// as a user clicks it: the setting is saved for the next start, and the
// devices appear on a private PipeWire graph as the program follows the
// switch (a SingerMicrophones made while it is on, as src/receiver does),
// and go when it is clicked off. The graph's readiness is probed through
// JACK: CTest runs this test with PipeWire's libjack on the library path
// (run by hand without it, the PipeWire half is skipped). Also the
// microphone delay beside each singer.

#include <memory>
#include <string>

#include <QCheckBox>
#include <QLabel>
#include <QTest>

#include <jack/jack.h>
#include <unistd.h>

#include "UiTest.h"
#include "live/MicDelay.h"
#include "mics/SingerMicrophones.h"
#include "settings/Settings.h"
#include "support/PrivatePipeWire.h"
#include "ui/ControlPanel.h"
#include "ui/SingerPanel.h"

namespace {

using uitest::Fixture;

struct MicrophonesSwitch : Fixture {
    // The switch, shown in a window, clicked in its middle.
    static void click(QCheckBox* box) {
        QTest::mouseClick(box, Qt::LeftButton, Qt::NoModifier, box->rect().center());
    }

    // Whether the pulse server lists a source named `name` within 10 s
    // (`present`), or lists none by then (not `present`).
    bool listed(const std::string& name, bool present) {
        return uitest::waitUntil([&] {
            const auto r = testsupport::run({"/usr/bin/pactl", "list", "short", "sources"},
                                            graph->env, std::chrono::seconds(20));
            return (r.output.find(name + "\t") != std::string::npos) == present;
        });
    }

    // The saved switch as a fresh process reads it from the store.
    static bool savedOn() {
        const auto result = testsupport::run(
            {"/proc/self/exe", "--gtest_filter=MicrophonesSaved.*"},
            {{"XDG_CONFIG_HOME", uitest::configHome()}, {"TUNVOY_MICROPHONES_SAVED", "1"}});
        return result.output.find("switch saved on") != std::string::npos;
    }

    ~MicrophonesSwitch() override {
        if (jack != nullptr)
            jack_client_close(jack);
    }

    testsupport::TempDir dir;
    std::unique_ptr<testsupport::PrivatePipeWire> graph;
    jack_client_t* jack = nullptr;
};

TEST_F(MicrophonesSwitch, ClickedOnOffersTheDevicesAndIsSaved) {
    const bool pipewire = testsupport::onPipeWireJack() && access("/usr/bin/pipewire", X_OK) == 0 &&
                          access("/usr/bin/pipewire-pulse", X_OK) == 0 &&
                          access("/usr/bin/pactl", X_OK) == 0;
    if (pipewire) {
        graph = std::make_unique<testsupport::PrivatePipeWire>(dir, true);
        ASSERT_TRUE(graph->start()) << "the private PipeWire graph did not come up";
        // The receiver's ports, which the devices are linked from.
        jack = jack_client_open("TunvoyReceiver", JackNoStartServer, nullptr);
        ASSERT_NE(jack, nullptr);
        for (int n = 1; n <= 6; ++n)
            ASSERT_NE(jack_port_register(jack, ("singer_" + std::to_string(n)).c_str(),
                                         JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0),
                      nullptr);
        ASSERT_EQ(jack_activate(jack), 0);
    }
    // As the program follows the switch.
    std::unique_ptr<SingerMicrophones> microphones;
    QObject::connect(live.get(), &Live::microphonesOnChanged, [&] {
        if (!live->microphonesOn()) {
            microphones.reset();
        } else if (!microphones) {
            microphones =
                std::make_unique<SingerMicrophones>("TunvoyReceiver", [](const std::string&) {});
            microphones->start();
        }
    });

    ControlPanel window(*live);
    window.show();
    auto* box = window.findChild<QCheckBox*>(QStringLiteral("microphones"));
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), QStringLiteral("Singers as microphones for games"));
    ASSERT_FALSE(box->isChecked()) << "off in a fresh store";
    EXPECT_FALSE(savedOn());

    click(box);
    EXPECT_TRUE(box->isChecked());
    EXPECT_TRUE(live->microphonesOn());
    EXPECT_TRUE(Settings::microphonesFlag());
    EXPECT_TRUE(savedOn());
    if (pipewire) {
        EXPECT_TRUE(listed("tunvoy_singer_1", true));
        EXPECT_TRUE(listed("tunvoy_singers", true));
    }

    click(box);
    EXPECT_FALSE(live->microphonesOn());
    EXPECT_FALSE(savedOn());
    if (pipewire) {
        EXPECT_TRUE(listed("tunvoy_singer", false));
    } else {
        GTEST_SKIP() << "saved; the devices not tried (no private PipeWire graph here)";
    }
}

// Runs only as the child of the test above.
TEST(MicrophonesSaved, PrintsTheSavedSwitch) {
    if (!std::getenv("TUNVOY_MICROPHONES_SAVED"))
        GTEST_SKIP() << "child of ClickedOnOffersTheDevicesAndIsSaved";
    std::array<LinkStat, 6> links{};
    Live model({}, links.data(), [] { return std::int64_t{0}; });
    std::printf("switch saved %s\n", model.microphonesOn() ? "on" : "off");
}

// Beside each singer, once its stream is known: the delay to enter in a
// game, in whole milliseconds, and its parts in the tool tip.
TEST_F(MicrophonesSwitch, DelayLineBesideTheSinger) {
    ControlPanel window(*live);
    bind(0, 0x71);
    live->refresh();
    SingerPanel* p = window.panel(0x71);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->micDelay()->isHidden()) << "nothing known before a datagram";

    links[0].micDelay = MicDelay::compute(48000.0, 240, 480, 64 * 1000.0 / 48000.0);
    live->refresh();
    EXPECT_FALSE(p->micDelay()->isHidden());
    EXPECT_EQ(p->micDelay()->text(), QStringLiteral("Microphone delay for games: 14 ms"));
    EXPECT_EQ(p->micDelay()->toolTip(),
              QStringLiteral("Datagrams 2.5 ms, Wi-Fi buffer 9.8 ms, resampler 0.2 ms, voice "
                             "chain 0.0 ms, output period 1.3 ms. Not in it: the phone's own "
                             "capture and the Wi-Fi's travel time; the game's own calibration "
                             "finds those."));

    // The devices as streams of the receiver's own (on plain jackd): their
    // buffer counts too.
    links[0].micDelay.streamMs = 25.0;
    live->refresh();
    EXPECT_EQ(p->micDelay()->text(), QStringLiteral("Microphone delay for games: 39 ms"));
    EXPECT_TRUE(p->micDelay()->toolTip().endsWith(
        QStringLiteral(" The device's own stream, as the receiver is on plain JACK: 25.0 ms.")))
        << p->micDelay()->toolTip().toStdString();
}

} // namespace
