#include "support/JackServer.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <jack/jack.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace testsupport {
namespace {

std::atomic<int> serial{0};

// Tries to open a client on the named server; true when it worked and the
// dummy driver's playback ports exist.
bool canConnect(const std::string& server) {
    // libjack reports every failed attempt on standard error; while the
    // server is coming up those are expected.
    void (*previous)(const char*) = jack_error_callback;
    jack_set_error_function([](const char*) {});
    jack_status_t status{};
    jack_client_t* probe =
        jack_client_open("probe", static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                         &status, server.c_str());
    jack_set_error_function(previous);
    if (probe == nullptr) {
        return false;
    }
    bool ports = jack_port_by_name(probe, "system:playback_1") != nullptr;
    jack_client_close(probe);
    return ports;
}

// Waits for the child to end, at most `timeout`; true when it did.
bool reap(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int raw = 0;
        const pid_t r = waitpid(pid, &raw, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace

JackServer::JackServer(int rate, int period) : rate_(rate) {
    name_ = "tunvoy-test-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
    if (const char* old = std::getenv("JACK_DEFAULT_SERVER")) {
        hadPrevious_ = true;
        previous_ = old;
    }
    setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);

    std::vector<std::string> args = {"/usr/bin/jackd",
                                     "--no-realtime",
                                     "-n",
                                     name_,
                                     "-d",
                                     "dummy",
                                     "-r",
                                     std::to_string(rate),
                                     "-p",
                                     std::to_string(period)};
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    if (pid_ <= 0) {
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (canConnect(name_)) {
            ready_ = true;
            return;
        }
        if (reap(pid_, std::chrono::milliseconds(0))) {
            pid_ = -1; // the server ended by itself
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

JackServer::~JackServer() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        if (!reap(pid_, std::chrono::seconds(10))) {
            kill(pid_, SIGKILL);
            reap(pid_, std::chrono::seconds(10));
        }
    }
    if (hadPrevious_) {
        setenv("JACK_DEFAULT_SERVER", previous_.c_str(), 1);
    } else {
        unsetenv("JACK_DEFAULT_SERVER");
    }
}

} // namespace testsupport
