// The live start-up on Qt's event loop: the main thread's run loop is a
// QCoreApplication (headless) or a QApplication (windowed), and posting to
// the main queue is a queued call on it.

#include <QApplication>
#include <QCoreApplication>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QTimer>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <functional>
#include <memory>
#include <string>
#include <sys/signalfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "audio/Engine.h"
#include "base/VoiceRings.h"
#include "dsp/HowlAnalysis.h"
#include "dsp/HowlSuppressor.h"
#include "host/HostKey.h"
#include "host/HostService.h"
#include "live/GuestSingers.h"
#include "live/HowlReport.h"
#include "live/PhoneRouter.h"
#include "live/QrCode.h"
#include "live/SessionRecording.h"
#include "live/SingerPortName.h"
#include "live/Stats.h"
#include "mics/SingerMicrophones.h"
#include "net/DatagramInbox.h"
#include "net/Receiver.h"
#include "net/ServiceAdvertiser.h"
#include "receiver/RunLive.h"
#include "recording/SessionRecorder.h"
#include "settings/Settings.h"
#include "ui/Live.h"
#include "ui/Shell.h"
#include "web/GuestWish.h"
#include "web/WebServer.h"

namespace {

// The recording gets a bounded moment to reach its file, whatever the file
// does; then the process leaves.
void finishRecording(const LiveContext& ctx) {
    if (ctx.recordFile)
        ctx.recordFile->finish();
    std::fflush(stdout);
}

[[noreturn]] void endProcess(const LiveContext& ctx, int status) {
    // The other threads keep running; leave without static destructors.
    finishRecording(ctx);
    _exit(status);
}

bool envSet(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

// Whether an X server answers on $DISPLAY. libxcb comes with Qt's xcb
// platform plugin; it is loaded here only for this check. When it cannot be
// loaded, Qt itself gets to try.
bool xDisplayOpens() {
    if (!envSet("DISPLAY"))
        return false;
    void* xcb = dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!xcb)
        return true;
    using Connect = void* (*)(const char*, int*);
    using HasError = int (*)(void*);
    using Disconnect = void (*)(void*);
    auto connect = reinterpret_cast<Connect>(dlsym(xcb, "xcb_connect"));
    auto hasError = reinterpret_cast<HasError>(dlsym(xcb, "xcb_connection_has_error"));
    auto disconnect = reinterpret_cast<Disconnect>(dlsym(xcb, "xcb_disconnect"));
    bool ok = true;
    if (connect && hasError && disconnect) {
        void* connection = connect(nullptr, nullptr);
        ok = connection && hasError(connection) == 0;
        if (connection)
            disconnect(connection);
    }
    dlclose(xcb);
    return ok;
}

// Chooses the Qt platform for a window and checks that it can open a
// display. A Wayland session without an explicit choice runs on xcb
// (XWayland), where the overlay can stay on top and pass clicks through.
bool prepareDisplay() {
    if (!envSet("QT_QPA_PLATFORM")) {
        setenv("QT_QPA_PLATFORM", "xcb", 1);
    }
    const std::string platform = std::getenv("QT_QPA_PLATFORM");
    if (platform.rfind("xcb", 0) == 0)
        return xDisplayOpens();
    if (platform.rfind("wayland", 0) == 0)
        return envSet("WAYLAND_DISPLAY");
    return true; // offscreen, vnc and the like need no display
}

// How long the end of a live run waits for the engine's thread to finish its
// JACK call under way and close the client (a few milliseconds on a server
// that answers).
constexpr auto enginePatience = std::chrono::milliseconds(250);

// How long the end of a live run waits for a session recording's file to be
// finished: with the settings' and the raw recording's moments, a signal
// still ends the process within a second.
constexpr auto recordingPatience = std::chrono::milliseconds(400);

// SIGINT and SIGTERM end a live run within a second. The engine makes no
// more JACK calls and closes its client (at most enginePatience), so that
// no metadata write dies half done with JACK's database lock held. A
// session recording is finished (at most recordingPatience), the settings
// thread gets a moment to write the last saves and the raw recording's
// writer one to drain what it holds (RecordFile::finishWait), whatever the
// database, the files or their readers do; then the signal is delivered
// again with its default action, so that the exit status still tells the
// signal.
// Called before any other thread exists, so that every thread inherits the
// blocked mask and the signals reach only the descriptor.
int blockTerminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

// How long the end of a run waits for the settings thread to write the
// last saves (a database that another process holds may take longer: those
// saves are lost, as they would be in a crash).
constexpr std::chrono::milliseconds settingsAtExit{300};

// The end of a live run, by a signal or by the event loop's end (the window
// closed): the JACK client closed, the session recording finished, the last
// settings saves written and the raw recording drained, each for a bounded
// moment.
void endRun(LiveContext& ctx) {
    if (ctx.engine != nullptr && !ctx.engine->stop(enginePatience))
        std::printf("audio engine: the JACK client did not close in time\n");
    if (ctx.recorder != nullptr)
        ctx.recorder->finish(recordingPatience);
    Settings::sync(settingsAtExit);
    finishRecording(ctx);
}

void watchTerminationSignals(int fd, LiveContext& ctx) {
    if (fd < 0)
        return;
    auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, [fd, &ctx] {
        signalfd_siginfo info{};
        if (read(fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info))
            return;
        const int sig = static_cast<int>(info.ssi_signo);
        endRun(ctx);
        std::signal(sig, SIG_DFL);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, sig);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        raise(sig);
        _exit(128 + sig);
    });
}

// The application of the run's kind: a QCoreApplication headless, a
// QApplication with a window; nullptr (having said so) when no display
// opens for the window.
std::unique_ptr<QCoreApplication> makeApplication(const LiveContext& ctx, int argc, char** argv) {
    // Qt keeps a reference to the argument count for the application's life.
    static int qtArgc = 1;
    static char* qtArgv[] = {argc > 0 ? argv[0] : const_cast<char*>("TunvoyReceiver"), nullptr};
    if (ctx.run.headless)
        return std::make_unique<QCoreApplication>(qtArgc, qtArgv);
    if (!prepareDisplay()) {
        std::printf("cannot open a display for the window; use --headless to run without "
                    "one\n");
        return nullptr;
    }
    return std::make_unique<QApplication>(qtArgc, qtArgv);
}

// The voices for the singers' own capture streams (a receiver on plain
// jackd beside a PipeWire daemon): made before the engine starts, written
// by its audio thread only while the streams exist, never destroyed.
VoiceRings* voiceRings() {
    static VoiceRings* rings = new VoiceRings;
    return rings;
}

// The engine over every singer, created here and started later (queued
// calls run only once the event loop does). The engine, the registration
// and the statistics live as long as the process; nothing is torn down.
Engine* makeEngine(LiveContext& ctx) {
    std::vector<Singer*> singers;
    for (auto& s : ctx.singers)
        singers.push_back(s.get());
    auto* engine = new Engine(singers, ctx.run.bufferFrames);
    engine->setVoiceRings(voiceRings());
    ctx.voiceRings = voiceRings();
    return engine;
}

// The howl detectors' spectra run on a worker of their own, not in the
// audio cycle.
void startHowlAnalysis(LiveContext& ctx) {
    std::vector<HowlSuppressor*> howls;
    for (auto& s : ctx.singers)
        howls.push_back(&s->chain.howl);
    new HowlAnalysis(std::move(howls));
}

// The session recording's ring exists before the engine starts, whether or
// not anything is recorded; its lines may come from its writer.
void makeSessionRecorder(LiveContext& ctx, Engine& engine) {
    ctx.recorder =
        new SessionRecorder([](const std::string& line) { std::printf("%s\n", line.c_str()); });
    engine.setRecorder(ctx.recorder);
}

// Names a singer's own port after its phone; on the main thread.
using PortNamer = std::function<void(Singer&)>;

// The name of a singer's own port, on the main thread: at its binding and
// at every statistics tick, so that a new nickname reaches it.
PortNamer portNamer(Engine* engine) {
    return [engine](Singer& s) {
        const std::uint64_t id = s.id.load();
        engine->setSingerName(
            s.slot, singerPortName(s.slot, id, id != 0 ? Settings::nickname(id) : std::nullopt));
    };
}

// The receiver thread. Run settings and singers are final from here on.
// Its tasks for the main thread go through the main loop's queue; a delayed
// one is queued first and timed from the main thread.
void startReceiverThread(LiveContext& ctx, QCoreApplication* mainLoop, bool windowed,
                         PortNamer nameSinger, DatagramInbox* inbox) {
    std::thread([&ctx, mainLoop, windowed, nameSinger, inbox] {
        // A task may bind or rebind a singer: its port's name follows at once.
        auto post = [mainLoop, &ctx, nameSinger](std::function<void()> task,
                                                 std::chrono::milliseconds delay) {
            auto run = [&ctx, nameSinger, task = std::move(task)] {
                task();
                for (auto& s : ctx.singers)
                    nameSinger(*s);
            };
            QMetaObject::invokeMethod(
                mainLoop,
                [mainLoop, run = std::move(run), delay] {
                    if (delay.count() == 0)
                        run();
                    else
                        QTimer::singleShot(delay, mainLoop, run);
                },
                Qt::QueuedConnection);
        };
        // A refused phone shows in the control window for a while.
        auto refused = [mainLoop, windowed, &ctx](const PhoneRouter::Refusal& r) {
            if (!windowed)
                return;
            QMetaObject::invokeMethod(
                mainLoop, [&ctx, r] { Live::shared(ctx).noteRefusedPhone(r.phoneId, r.host); },
                Qt::QueuedConnection);
        };
        PhoneRouter router(ctx, post, refused);
        Receiver receiver(
            {.port = ctx.run.port,
             .sampleRate = ctx.run.sampleRate,
             .lowLatencyWifi = ctx.run.lowLatencyWifi,
             .exitGate = &ctx.jackCalls,
             .inbox = inbox},
            [&router](const StreamDatagram& d, double at, const sockaddr* from,
                      socklen_t fromLength) { return router.route(d, at, from, fromLength); });
        receiver.run();
    }).detach();
}

// Starts the engine and prints the output it plays to; a failure to start
// ends the process. After the start the engine reports from its own thread;
// the control window's line is updated on the main thread.
void startEngine(LiveContext& ctx, Engine* engine, QCoreApplication* mainLoop, bool windowed) {
    EngineEvents events;
    events.stopped = [](const std::string& reason) {
        std::printf("audio engine stopped: %s\n", reason.c_str());
    };
    events.output = [&ctx, mainLoop, windowed](const std::string& text) {
        std::printf("output: %s\n", text.c_str());
        QMetaObject::invokeMethod(
            mainLoop,
            [&ctx, text, windowed] {
                ctx.outputDescription = text;
                if (windowed)
                    showOutputDescription(ctx);
            },
            Qt::QueuedConnection);
    };
    // The receiver thread may end the process at any moment (bind failure),
    // but not while a JACK call is under way: neither this start nor a round
    // of the engine's thread later on.
    engine->setCallGate(&ctx.jackCalls);
    std::unique_lock jackCalls(ctx.jackCalls);
    const std::string error = engine->start(std::move(events));
    if (!error.empty()) {
        std::printf("audio engine failed: %s\n", error.c_str());
        ctx.engine = nullptr;
        delete engine; // a client opened before the failure leaves its server
        endProcess(ctx, 1);
    }
    ctx.outputDescription = engine->describeOutput();
    jackCalls.unlock();
    std::printf("output: %s\n", ctx.outputDescription.c_str());
}

// Each singer offered to other programs as a capture device on PipeWire, on
// a thread of its own that says which appear, or why none do: with --mics,
// or while the control window's switch is on (--mics switches it on). The
// devices go when the switch goes off, and with the process however it ends.
void offerSingersAsMicrophones(LiveContext& ctx, bool windowed) {
    // Never destroyed at the end: the process's end takes the devices away.
    static SingerMicrophones* microphones = nullptr;
    auto follow = [](bool on) {
        if (!on) {
            delete microphones;
            microphones = nullptr;
            return;
        }
        if (microphones != nullptr)
            return;
        microphones = new SingerMicrophones(
            "TunvoyReceiver", [](const std::string& line) { std::printf("%s\n", line.c_str()); },
            voiceRings());
        microphones->start();
    };
    if (!windowed) {
        follow(ctx.run.mics || Settings::microphonesFlag());
        return;
    }
    Live& live = Live::shared(ctx);
    if (ctx.run.mics)
        live.setMicrophonesOn(true);
    QObject::connect(&live, &Live::microphonesOnChanged,
                     [&live, follow] { follow(live.microphonesOn()); });
    follow(live.microphonesOn());
}

// Advertises the receiver on the network and prints where it listens.
void advertise(const LiveContext& ctx) {
    auto* advertiser = new ServiceAdvertiser(ServiceAdvertiser::computerName(), ctx.run.port);
    std::printf("listening on udp :%u as \"%s\"%s\n", static_cast<unsigned>(ctx.run.port),
                advertiser->name().c_str(),
                ctx.run.measure ? "  [measure mode: clicks every 1 s]" : "");
}

// The host page's service: its key (kept beside the page's certificate),
// and what it does through the windows when there are windows. Changes come
// from the web thread to the main loop's queue; the state goes the other
// way through the server's own. nullptr when no key can be made.
HostService* makeHostService(LiveContext& ctx, WebServer& server, const std::string& dir,
                             QCoreApplication* mainLoop, bool windowed) {
    std::string keyNote;
    std::string key = HostKey::ensure(dir, keyNote);
    if (!HostKey::wellFormed(key)) {
        std::printf("host page: off (no random bytes for its key)\n");
        return nullptr;
    }
    if (!keyNote.empty())
        std::printf("host key not kept (%s): the host link changes at every start\n",
                    keyNote.c_str());
    HostService::Hooks hooks;
    hooks.rename = [&ctx, windowed](std::uint64_t id, const std::string& name) {
        if (windowed)
            Live::shared(ctx).rename(id, QString::fromStdString(name));
        else
            Settings::setNickname(id, name);
    };
    hooks.overlayOn = [&ctx, windowed] {
        return windowed ? Live::shared(ctx).overlayOn() : Settings::overlayFlag();
    };
    hooks.setOverlayOn = [&ctx, windowed](bool on) {
        if (windowed)
            Live::shared(ctx).setOverlayOn(on);
        else
            Settings::setOverlayFlag(on);
    };
    hooks.joinCodeOn = [&ctx, windowed] {
        return windowed ? Live::shared(ctx).joinCodeOn() : Settings::joinCodeFlag();
    };
    hooks.setJoinCodeOn = [&ctx, windowed](bool on) {
        if (windowed)
            Live::shared(ctx).setJoinCodeOn(on);
        else
            Settings::setJoinCodeFlag(on);
    };
    hooks.startRecording = [&ctx] { startSessionRecording(ctx, defaultRecordingFolder()); };
    auto toMain = [mainLoop](std::function<void()> task) {
        QMetaObject::invokeMethod(mainLoop, std::move(task), Qt::QueuedConnection);
    };
    auto toWeb = [&server](std::function<void()> task) { server.post(std::move(task)); };
    return new HostService(ctx, std::move(key), std::move(hooks), toMain, toWeb);
}

// Serves the page for phones without the app and prints its address (or
// why it is off), and the host page's link in a run without a window.
void startWebPage(LiveContext& ctx, DatagramInbox* inbox, QCoreApplication* mainLoop,
                  bool windowed) {
    // A page's nickname is saved on the main thread, through the live model
    // when there is a window, so that its row shows it at once.
    WebServer::Setup web;
    web.port = ctx.run.webPort;
    const std::string database = Settings::databasePath();
    web.certificateDir = database.substr(0, database.find_last_of('/') + 1);
    if (!web.certificateDir.empty())
        web.certificateDir.pop_back();
    web.inbox = inbox;
    web.nickname = [mainLoop, windowed, &ctx](std::uint64_t id, std::string name) {
        QMetaObject::invokeMethod(
            mainLoop,
            [&ctx, windowed, id, name] {
                if (windowed)
                    Live::shared(ctx).rename(id, QString::fromStdString(name));
                else
                    Settings::setNickname(id, name);
            },
            Qt::QueuedConnection);
    };
    // The guests' pages: which singer each is, its "Mute me" and "Echo",
    // on the main thread, for the one singer bound to the page's phone.
    auto* server = new WebServer;
    auto* guests = new GuestSingers(ctx, [server](std::uint64_t token, const std::string& text) {
        server->tellGuest(token, text);
    });
    web.guestSinger = [mainLoop, guests](const WebServer::Guest& g) {
        QMetaObject::invokeMethod(
            mainLoop, [guests, g] { guests->bound(g.token, g.phoneId, g.singer, g.host); },
            Qt::QueuedConnection);
    };
    web.guestWish = [mainLoop, guests](const WebServer::Guest& g, const GuestWish& wish) {
        QMetaObject::invokeMethod(
            mainLoop,
            [guests, token = g.token, wish] {
                if (wish.kind == GuestWish::Kind::mute)
                    guests->mute(token, wish.value > 0.5f);
                else
                    guests->echo(token, wish.value);
            },
            Qt::QueuedConnection);
    };
    HostService* host = makeHostService(ctx, *server, web.certificateDir, mainLoop, windowed);
    web.routes = host;
    std::string note;
    const std::string webError = server->start(web, note);
    if (!webError.empty()) {
        std::printf("phones without the app: off (%s)\n", webError.c_str());
        return;
    }
    std::printf("phones without the app: %s\n", server->address().c_str());
    ctx.webAddress = server->address();
    if (host != nullptr) {
        const std::string address = server->address();
        ctx.hostLink = address + "host#" + host->key();
        // The link is the key: printed where only the one who started the
        // receiver reads it, the terminal of a run without a window.
        if (!windowed)
            std::printf("host page: %s\n", ctx.hostLink.c_str());
        ctx.newHostLink = [&ctx, host, address, dir = web.certificateDir] {
            std::string error;
            const std::string key = HostKey::renew(dir, error);
            if (!error.empty())
                std::printf("host key not kept (%s): the host link changes at every start\n",
                            error.c_str());
            host->setKey(key);
            ctx.hostLink = address + "host#" + key;
            return ctx.hostLink;
        };
        auto* timer = new QTimer(mainLoop);
        timer->setTimerType(Qt::PreciseTimer);
        timer->setInterval(1000 / HostService::ticksPerSecond);
        QObject::connect(timer, &QTimer::timeout, [host] { host->tick(); });
        timer->start();
    }
    if (!note.empty())
        std::printf("page certificate not kept (%s): browsers warn again at every "
                    "start\n",
                    note.c_str());
    // What changed in a guest's singer elsewhere (its name, the control
    // window's reverb, a new binding's mute) reaches its page.
    auto* guestTimer = new QTimer(mainLoop);
    guestTimer->setInterval(500);
    QObject::connect(guestTimer, &QTimer::timeout, [guests] { guests->refresh(); });
    guestTimer->start();
    // Drawn once, for a guest to scan from the terminal.
    if (!windowed && isatty(STDOUT_FILENO))
        std::fputs(QrCode::encode(server->address()).terminalText().c_str(), stdout);
}

// Once a second: the statistics, and the singers' port names when a
// nickname may have changed in the store.
void startStatistics(LiveContext& ctx, QCoreApplication* app, PortNamer nameSinger) {
    auto* stats = new Stats(ctx);
    auto* timer = new QTimer(app);
    timer->setTimerType(Qt::PreciseTimer);
    timer->setInterval(1000);
    QObject::connect(timer, &QTimer::timeout,
                     [stats, &ctx, nameSinger, seen = Settings::changes()]() mutable {
                         stats->statsTick();
                         if (const std::uint64_t now = Settings::changes(); now != seen) {
                             seen = now;
                             for (auto& s : ctx.singers)
                                 nameSinger(*s);
                         }
                     });
    timer->start();
}

// Feedback events, printed within a twentieth of a second.
void startHowlReports(LiveContext& ctx, QCoreApplication* app) {
    auto* howlTimer = new QTimer(app);
    howlTimer->setInterval(50);
    QObject::connect(howlTimer, &QTimer::timeout, [&ctx] {
        for (const std::string& line : takeHowlReport(ctx))
            std::printf("%s\n", line.c_str());
    });
    howlTimer->start();
}

} // namespace

int runLive(LiveContext& ctx, int argc, char** argv) {
    const int signalFd = blockTerminationSignals();
    std::unique_ptr<QCoreApplication> app = makeApplication(ctx, argc, argv);
    if (!app)
        return 1;
    watchTerminationSignals(signalFd, ctx);

    Engine* engine = makeEngine(ctx);
    ctx.engine = engine;
    startHowlAnalysis(ctx);
    makeSessionRecorder(ctx, *engine);
    const PortNamer nameSinger = portNamer(engine);

    // The settings store starts here, on the main thread, and its thread
    // loads the saved values before the receiver thread exists (unless
    // another process holds the database longer: they come in later).
    Settings::open();

    // The recording's writer, before the receiver thread that feeds it; it
    // inherits the blocked termination signals.
    if (ctx.recordFile)
        ctx.recordFile->start();

    // The web phones' datagrams reach the receiver thread through this inbox
    // (their replies go back through it); none when the page is off. The
    // page is off in measure mode too, which times the app path alone.
    const bool webOn = ctx.run.webPort != 0 && !ctx.run.measure;
    DatagramInbox* inbox = webOn ? new DatagramInbox : nullptr;

    const bool windowed = !ctx.run.headless;
    startReceiverThread(ctx, app.get(), windowed, nameSinger, inbox);
    ctx.measurement.reset();
    startEngine(ctx, engine, app.get(), windowed);
    if (ctx.run.recordSessionFolder)
        startSessionRecording(ctx, *ctx.run.recordSessionFolder);
    advertise(ctx);
    if (webOn)
        startWebPage(ctx, inbox, app.get(), windowed);
    startStatistics(ctx, app.get(), nameSinger);
    startHowlReports(ctx, app.get());

    if (!ctx.run.headless)
        startUserInterface(ctx);
    offerSingersAsMicrophones(ctx, windowed);
    const int status = app->exec();
    endRun(ctx);
    endProcess(ctx, status);
}
