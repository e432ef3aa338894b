/*
 * Runs a session bus, PipeWire, WirePlumber and, when asked, pipewire-pulse as children of a test.
 * The constructor writes the configuration, changes the test process's own environment and starts
 * the bus; start() then launches the daemons and polls until the null sink is visible, after which
 * recordUntil() can run a recorder in the same environment. stop() leaves the bus, the files and
 * the environment alone, so start() may follow it again.
 */
#include "support/PrivatePipeWire.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dlfcn.h>
#include <fstream>
#include <jack/jack.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace testsupport {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A daemon whose log (on standard error) joins its output.
std::unique_ptr<Child> daemonChild(const std::string& command,
                                   const std::map<std::string, std::string>& env) {
    // The exec makes the shell become the daemon, so the Child's PID is the daemon's and signals
    // reach it directly. Child keeps standard output only, hence the redirection.
    return std::make_unique<Child>(
        std::vector<std::string>{"/bin/sh", "-c", "exec " + command + " 2>&1"}, env);
}

} // namespace

bool onPipeWireJack() {
    // dladdr names the shared object that holds the address jack_client_open resolved to in this
    // process, so this tests the library really loaded.
    Dl_info info{};
    return dladdr(reinterpret_cast<void*>(&jack_client_open), &info) != 0 &&
           info.dli_fname != nullptr &&
           std::string(info.dli_fname).find("pipewire") != std::string::npos;
}

PrivatePipeWire::PrivatePipeWire(const TempDir& dir, bool pulse_) : pulse(pulse_) {
    chmod(dir.path().c_str(), 0700);
    const std::string fragments = dir.file("config/pipewire/pipewire.conf.d");
    run({"/bin/mkdir", "-p", fragments, dir.file("home")});
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // start() launches pipewire, which reads it on starting.
    std::ofstream(fragments + "/null-sink.conf") << R"(context.objects = [
    { factory = adapter
        args = {
            factory.name     = support.null-audio-sink
            node.name        = "tunvoy-null"
            node.description = "Null Output"
            media.class      = Audio/Sink
            audio.position   = [ FL FR ]
            audio.rate       = 48000
        }
    }
]
)";
    env = {{"XDG_RUNTIME_DIR", dir.path()},
           {"XDG_CONFIG_HOME", dir.file("config")},
           {"HOME", dir.file("home")},
           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.file("bus")}};
    for (const auto& [name, value] : env)
        setenv(name.c_str(), value.c_str(), 1);
    // Inherited values would steer clients away from this graph, both in this process and in
    // children, since spawn() merges in the process's environment.
    unsetenv("JACK_DEFAULT_SERVER");
    unsetenv("PIPEWIRE_REMOTE");
    unsetenv("PIPEWIRE_LATENCY"); // the receiver sets it from --buffer
    unsetenv("PULSE_SERVER");
    bus = daemonChild("/usr/bin/dbus-daemon --session --nofork --nopidfile --address=unix:path=" +
                          dir.file("bus"),
                      env);
    const auto deadline = Clock::now() + 10s;
    while (access(dir.file("bus").c_str(), F_OK) != 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
}

PrivatePipeWire::~PrivatePipeWire() {
    // Reverse order of starting, so that clients go before what they are connected to; pointers
    // never filled are null and skipped.
    for (auto* child : {&pulseServer, &session, &daemon, &bus})
        if (*child)
            (*child)->stop(SIGTERM);
}

bool PrivatePipeWire::start(bool throughJack) {
    // On a restart call stop() first: each assignment starts the new process before it destroys
    // the old Child.
    daemon = daemonChild("/usr/bin/pipewire", env);
    session = daemonChild("/usr/bin/wireplumber", env);
    if (pulse)
        pulseServer = daemonChild("/usr/bin/pipewire-pulse", env);
    // Generous: at the start of a parallel suite, wireplumber has been seen
    // to take longer than 20 s to make the null sink.
    const auto deadline = Clock::now() + 45s;
    while (!throughJack && Clock::now() < deadline) {
        if (run({"/usr/bin/pw-cli", "ls", "Node"}, env, 10s).output.find("tunvoy-null") !=
            std::string::npos)
            return true;
        std::this_thread::sleep_for(100ms);
    }
    while (throughJack && Clock::now() < deadline) {
        jack_status_t status{};
        // JackNoStartServer keeps libjack from launching a server of its own; null just means
        // another try.
        if (jack_client_t* c = jack_client_open("sink-probe", JackNoStartServer, &status)) {
            const bool ready = jack_port_by_name(c, "Null Output:monitor_FL") != nullptr;
            jack_client_close(c);
            if (ready)
                return true;
        }
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

Wav PrivatePipeWire::recordUntil(const std::vector<std::string>& argv, const std::string& file,
                                 long bytes) {
    Child child(argv, env);
    struct stat st {};
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline &&
           !(stat(file.c_str(), &st) == 0 && static_cast<long>(st.st_size) >= bytes))
        std::this_thread::sleep_for(50ms);
    // st starts zeroed, so a file that never appeared counts as 0 bytes and fails here, with the
    // recorder's output as the message.
    EXPECT_GE(static_cast<long>(st.st_size), bytes) << child.output();
    // Stopping comes before reading, so that the recorder can finish its file.
    child.stop(SIGINT);
    return readWav(file);
}

void PrivatePipeWire::stop() {
    for (auto* child : {&pulseServer, &session, &daemon})
        if (*child)
            (*child)->stop(SIGTERM);
}

} // namespace testsupport
