// The host page's service on a real HTTPS server of the web module, in this
// process, with curl as the page: the key, the refusals, the event streams
// and their cap, a new key ending the old one's access, and changes applied
// on the main thread as the control window makes them.

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "audio/Singer.h"
#include "host/HostKey.h"
#include "host/HostService.h"
#include "live/LiveContext.h"
#include "live/PhoneSettings.h"
#include "settings/Settings.h"
#include "support/Process.h"
#include "support/SavedFloat.h"
#include "web/WebServer.h"

#if defined(__SANITIZE_ADDRESS__)
// The server's TLS (glib-networking's module, loaded at run time) leaves
// dynamic thread-local storage in GLib's worker threads that the leak
// checker fails on at the exit ("Tracer caught signal 11"): this one
// program's check does not walk thread-local storage, and what GLib and
// the dynamic loader keep there is left out of the count. That is the C
// library's own per-thread buffers (dlerror's, vasprintf's): by module,
// since a machine without the C library's symbols names no function there.
extern "C" const char* __lsan_default_options() {
    return "use_tls=0";
}
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libglib-2.0.so\nleak:libc.so.6\n";
}
#endif

namespace {

using namespace testsupport;
using testsupport::savedFloat;
using namespace std::chrono_literals;

// The end of a stream's output, for a failure's message.
std::string last(const Child& stream) {
    const std::string out = stream.output();
    return out.size() > 600 ? out.substr(out.size() - 600) : out;
}

struct Answer {
    int status = 0;
    std::string body;
};

// The main thread's queue, drained by the test.
class MainQueue {
  public:
    void post(std::function<void()> task) {
        std::lock_guard<std::mutex> lock(mutex);
        tasks.push_back(std::move(task));
    }
    void drain() {
        std::deque<std::function<void()>> now;
        {
            std::lock_guard<std::mutex> lock(mutex);
            now.swap(tasks);
        }
        for (auto& t : now)
            t();
    }

  private:
    std::mutex mutex;
    std::deque<std::function<void()>> tasks;
};

class HostServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Settings::setDatabasePath(home.file("settings.db"));
        key = HostKey::make();
        service = std::make_unique<HostService>(
            ctx, key,
            HostService::Hooks{
                .rename = [](std::uint64_t id,
                             const std::string& name) { Settings::setNickname(id, name); },
                .overlayOn = [this] { return overlay; },
                .setOverlayOn = [this](bool on) { overlay = on; },
                .joinCodeOn = [this] { return joinCode; },
                .setJoinCodeOn = [this](bool on) { joinCode = on; },
                .startRecording = {}},
            [this](std::function<void()> task) { main.post(std::move(task)); },
            [this](std::function<void()> task) { server.post(std::move(task)); });
        WebServer::Setup setup;
        setup.routes = service.get();
        std::string note, error = "not tried";
        // A port of this process's own on the loopback, beside other runs.
        for (int i = 0; i < 20 && !error.empty(); ++i) {
            port = static_cast<std::uint16_t>(40000 + (getpid() * 7 + i * 101) % 20000);
            setup.port = port;
            error = server.start(setup, note);
        }
        ASSERT_EQ(error, "");
        // A phone bound to slot 2, heard just now, as the receiver binds one.
        Singer& s = *ctx.singers[2];
        s.id.store(phone);
        s.lastSeen.store(Singer::nowMs());
        heard = std::thread([this] {
            while (!stopping.load()) {
                ctx.singers[2]->lastSeen.store(Singer::nowMs());
                std::this_thread::sleep_for(50ms);
            }
        });
    }
    void TearDown() override {
        stopping.store(true);
        if (heard.joinable())
            heard.join();
    }

    std::string url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(port) + path;
    }
    std::vector<std::string> curl(const std::string& path,
                                  const std::optional<std::string>& sentKey,
                                  const std::string& body = {},
                                  const std::string& from = {}) const {
        std::vector<std::string> argv{"/usr/bin/curl", "-sSkN", "--max-time", "20"};
        if (sentKey) {
            argv.push_back("-H");
            argv.push_back("X-Host-Key: " + *sentKey);
        }
        if (!from.empty()) {
            argv.push_back("--interface");
            argv.push_back(from);
        }
        if (!body.empty()) {
            argv.push_back("--data-binary");
            argv.push_back(body);
        }
        argv.push_back(url(path));
        return argv;
    }
    // One request, answered while the test drains the main queue.
    Answer request(const std::string& path, const std::optional<std::string>& sentKey,
                   const std::string& body = {}, const std::string& from = {}) {
        std::vector<std::string> argv = curl(path, sentKey, body, from);
        argv.insert(argv.begin() + 1, {"-o", "-", "-w", "\n%{http_code}"});
        const ProcessResult r = run(argv, {}, 30s);
        main.drain();
        Answer a;
        const std::size_t cut = r.output.rfind('\n');
        if (cut == std::string::npos)
            return a;
        a.status = std::atoi(r.output.c_str() + cut + 1);
        a.body = r.output.substr(0, cut);
        return a;
    }
    // Ticks and drains until the stream's output holds `text`.
    bool streamShows(const Child& stream, const std::string& text,
                     std::chrono::milliseconds within = 10s) {
        for (auto until = std::chrono::steady_clock::now() + within;
             std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
            main.drain();
            service->tick();
            if (stream.output().find(text) != std::string::npos)
                return true;
        }
        return false;
    }
    std::string change(const std::string& what, const std::string& value) const {
        return "what=" + what + "&slot=2&phone=70e&value=" + value;
    }

    TempDir home;
    static constexpr std::uint64_t phone = 0x70e;
    LiveContext ctx{RunSettings{}, nullptr};
    MainQueue main;
    std::unique_ptr<HostService> service; // outlives the server
    WebServer server;
    std::string key;
    std::uint16_t port = 0;
    bool overlay = true;
    bool joinCode = true;
    std::atomic<bool> stopping{false};
    std::thread heard;
};

TEST_F(HostServiceTest, TheKeyOpensTheStateAndTheChanges) {
    EXPECT_EQ(request("/host", std::nullopt).status, 200); // the page itself holds no secret
    EXPECT_NE(request("/host.js", std::nullopt).body.find("X-Host-Key"), std::string::npos);

    Child stream(curl("/host/events", key));
    ASSERT_TRUE(streamShows(stream, "\"phone\":\"70e\"")) << last(stream);
    EXPECT_NE(stream.output().find("\"name\":\"Phone 3\""), std::string::npos);
    EXPECT_NE(stream.output().find("\"volume\":6.0,"), std::string::npos) << last(stream);

    // Refused: nothing changes.
    const std::string wrong = HostKey::make();
    for (const std::optional<std::string>& k : {std::optional<std::string>{}, {wrong}, {""}}) {
        EXPECT_EQ(request("/host/change", k, change("volume", "-3")).status, 403);
        EXPECT_EQ(request("/host/events", k).status, 403);
    }
    EXPECT_EQ(ctx.singers[2]->params.volumeDb.get(), 6.0f);
    EXPECT_EQ(savedFloat("volume", phone), std::nullopt);

    // With the key: set and saved as the control window does, and shown.
    const Answer a = request("/host/change", key, change("volume", "-3"));
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(ctx.singers[2]->params.volumeDb.get(), -3.0f);
    EXPECT_EQ(savedFloat("volume", phone), std::optional<float>(-3.0f));
    EXPECT_TRUE(streamShows(stream, "\"volume\":-3.0,")) << last(stream);

    struct Case {
        std::string body;
        std::function<bool()> done;
    };
    Singer& s = *ctx.singers[2];
    const Case cases[] = {
        {change("reverb", "55"), [&] { return s.params.reverb.get() == 55.0f; }},
        {change("gateOn", "0"), [&] { return s.params.gateOn.get() == 0.0f; }},
        {change("stopHowl", "1"), [&] { return s.params.stopHowl.get() == 1.0f; }},
        {change("mute", "1"), [&] { return s.muted.load(); }},
        {change("mute", "0"), [&] { return !s.muted.load(); }},
        {"what=name&slot=2&phone=70e&text=Ann", [&] { return Settings::nickname(phone) == "Ann"; }},
        {"what=overlay&value=0", [&] { return !overlay; }},
        {"what=joinCode&value=0", [&] { return !joinCode; }},
        {change("free", ""), [&] { return ctx.freed[2].load() == phone && s.muted.load(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(request("/host/change", key, c.body).status, 200);
        EXPECT_TRUE(c.done());
    }
    EXPECT_TRUE(streamShows(stream, "\"name\":\"Ann\"")) << last(stream);
    EXPECT_TRUE(streamShows(stream, "\"freed\":true")) << last(stream);

    // A change for the phone the page showed, after another phone took the
    // slot: it changes nothing.
    s.id.store(0x71f);
    EXPECT_EQ(request("/host/change", key, change("volume", "10")).status, 200);
    EXPECT_EQ(s.params.volumeDb.get(), -3.0f);
    s.id.store(phone);

    // Bad requests: a sentence, nothing else.
    const Answer bad = request("/host/change", key, "what=volume&slot=2&phone=70e&value=loud");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, "The change has no valid value.");
    EXPECT_EQ(request("/host/nothing", key).status, 404);
}

TEST_F(HostServiceTest, AChangeMadeAsTheControlWindowMakesItShows) {
    Child stream(curl("/host/events", key));
    ASSERT_TRUE(streamShows(stream, "\"phone\":\"70e\"")) << last(stream);
    // The control window's slider and switch, and its nickname field.
    PhoneSettings::save(ctx.singers[2]->params, phone, &ChainParams::gateDb, -61.0f);
    PhoneSettings::save(ctx.singers[2]->params, phone, &ChainParams::lowCut, 0.0f);
    Settings::setNickname(phone, "Bea \"B\"");
    EXPECT_TRUE(streamShows(stream, "\"gate\":-61.0,")) << last(stream);
    EXPECT_TRUE(streamShows(stream, "\"lowCut\":false")) << last(stream);
    EXPECT_TRUE(streamShows(stream, "\"name\":\"Bea \\\"B\\\"\"")) << last(stream);
}

TEST_F(HostServiceTest, FourPagesAtMostAndANewKeyEndsTheOldOnesAccessAtOnce) {
    std::vector<std::unique_ptr<Child>> pages;
    for (int i = 0; i < 4; ++i) {
        pages.push_back(std::make_unique<Child>(curl("/host/events", key)));
        ASSERT_TRUE(streamShows(*pages.back(), "data: {")) << i;
    }
    const Answer fifth = request("/host/events", key);
    EXPECT_EQ(fifth.status, 503);
    EXPECT_NE(fifth.body.find("Four host pages"), std::string::npos) << fifth.body;
    // One closes: its place is free again.
    pages.back()->stop();
    pages.pop_back();
    Answer again;
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
        service->tick(); // a write finds the closed connection
        std::this_thread::sleep_for(100ms);
        Child probe(curl("/host/events", key));
        if (streamShows(probe, "data: {", 2s)) {
            again.status = 200;
            break;
        }
    }
    EXPECT_EQ(again.status, 200);

    // A new key: the open pages' streams end, the old key is refused.
    const std::string fresh = HostKey::make();
    service->setKey(fresh);
    for (auto& p : pages)
        EXPECT_EQ(p->wait(10s), 0) << "the stream ended";
    EXPECT_EQ(request("/host/change", key, change("volume", "1")).status, 403);
    EXPECT_EQ(request("/host/events", key).status, 403);
    EXPECT_EQ(ctx.singers[2]->params.volumeDb.get(), 6.0f);
    EXPECT_EQ(request("/host/change", fresh, change("volume", "1")).status, 200);
    EXPECT_EQ(ctx.singers[2]->params.volumeDb.get(), 1.0f);
}

TEST_F(HostServiceTest, TheEleventhWrongKeyInAMinuteGets429) {
    const std::string wrong = HostKey::make();
    for (int i = 1; i <= 10; ++i)
        EXPECT_EQ(request("/host/change", wrong, change("volume", "0"), "127.0.0.3").status, 403)
            << i;
    EXPECT_EQ(request("/host/change", wrong, change("volume", "0"), "127.0.0.3").status, 429);
    // Now even the key, from there; from elsewhere the key still works.
    EXPECT_EQ(request("/host/change", key, change("volume", "0"), "127.0.0.3").status, 429);
    EXPECT_EQ(ctx.singers[2]->params.volumeDb.get(), 6.0f);
    EXPECT_EQ(request("/host/change", key, change("volume", "0"), "127.0.0.1").status, 200);
    EXPECT_EQ(ctx.singers[2]->params.volumeDb.get(), 0.0f);
}

} // namespace
