#include "support/JackServer.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <jack/jack.h>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace testsupport {
namespace {

// Tries to open a client on the named server; true when it worked and the
// dummy driver's playback ports exist.
bool canConnect(const std::string& server) {
    // libjack reports every failed attempt on standard error; while the
    // server is coming up those are expected.
    void (*previous)(const char*) = jack_error_callback;
    jack_set_error_function([](const char*) {});
    jack_status_t status{};
    // Client names are machine-wide while a client opens, whatever its
    // server: give the probe one of its own.
    const std::string name = "probe-" + std::to_string(getpid());
    jack_client_t* probe = jack_client_open(
        name.c_str(), static_cast<jack_options_t>(JackNoStartServer | JackServerName), &status,
        server.c_str());
    jack_set_error_function(previous);
    if (probe == nullptr) {
        return false;
    }
    bool ports = jack_port_by_name(probe, "system:playback_1") != nullptr;
    jack_client_close(probe);
    return ports;
}

// Whether the named server's request socket takes connections, found
// without opening a client: libjack loses track of a client that closes
// while another client of the same process is still opening (the opening
// one skips the removal and later wakes a stale semaphore when a new client
// gets the same slot), so a probe closing while the receiver reconnects
// would leave the receiver unable to wake whatever it feeds. A client that
// connects before the server has started answering simply waits.
bool accepting(const std::string& server) {
    const std::string path = jackServerSocket(server);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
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

constexpr int slots = 4;

// Starts jackd with its output in `log`; returns its PID or -1.
pid_t spawnServer(const std::vector<std::string>& args, const std::string& log) {
    std::vector<char*> argv;
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // The server goes when the test process goes, even when that one is
        // killed and never runs the destructor.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) {
            _exit(1);
        }
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Takes one of the machine-wide server slots; returns its open, locked file
// or -1 when none came free in time.
int takeSlot(int& slot) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    for (;;) {
        for (int k = 0; k < slots; ++k) {
            const std::string path = "/tmp/tunvoy-jackd-slot-" + std::to_string(k) + ".lock";
            const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            if (fd < 0) {
                continue;
            }
            if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
                slot = k;
                return fd;
            }
            close(fd);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Whether /dev/shm is the private tmpfs that support/private-shm mounts for
// each test: then no other JACK server shares its registry.
bool privateShm() {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string w; fields >> w;)
            f.push_back(w);
        if (f.size() > 5 && f[4] == "/dev/shm" && f[f.size() - 2] == "tunvoy-shm")
            return true;
    }
    return false;
}

} // namespace

std::string jackServerSocket(const std::string& server) {
    return "/dev/shm/jack_" + server + "_" + std::to_string(getuid()) + "_0";
}

JackServer::JackServer(int rate, int period, bool realtime) : rate_(rate), realtime_(realtime) {
    if (const char* old = std::getenv("JACK_DEFAULT_SERVER")) {
        hadPrevious_ = true;
        previous_ = old;
    }
    // The name belongs to the slot, so a server that died without
    // unregistering leaves an entry that the next server of that name
    // reclaims.
    if (privateShm()) {
        name_ = "tunvoy-test";
    } else {
        int slot = -1;
        slotFd_ = takeSlot(slot);
        if (slotFd_ < 0) {
            return;
        }
        name_ = "tunvoy-test-" + std::to_string(slot);
    }
    setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
    launch(period, false);
}

void JackServer::launch(int period, bool othersOpening) {

    // A long client time-out: on a loaded test machine a client's first
    // handshake can take longer than the default half second.
    std::vector<std::string> args = {"/usr/bin/jackd",
                                     "--no-realtime",
                                     "-t",
                                     "5000",
                                     "-n",
                                     name_,
                                     "-d",
                                     "dummy",
                                     "-r",
                                     std::to_string(rate_),
                                     "-p",
                                     std::to_string(period)};
    if (realtime_) {
        args.erase(args.begin() + 1);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // A server of the slot's previous holder may still be shutting down; a
    // new one that ends at once is tried again.
    while (std::chrono::steady_clock::now() < deadline) {
        pid_ = spawnServer(args, "/tmp/" + name_ + ".log");
        if (pid_ <= 0) {
            return;
        }
        while (std::chrono::steady_clock::now() < deadline) {
            if (othersOpening ? accepting(name_) : canConnect(name_)) {
                ready_ = true;
                return;
            }
            if (reap(pid_, std::chrono::milliseconds(0))) {
                pid_ = -1; // the server ended by itself
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

bool JackServer::stop(int signal) {
    if (pid_ <= 0) {
        return true;
    }
    kill(pid_, signal);
    if (!reap(pid_, std::chrono::seconds(10))) {
        kill(pid_, SIGKILL);
        reap(pid_, std::chrono::seconds(10));
    }
    pid_ = -1;
    ready_ = false;
    return true;
}

bool JackServer::restart(int rate, int period) {
    if (name_.empty()) { // never got a slot
        return false;
    }
    stop(SIGTERM);
    rate_ = rate;
    launch(period, true);
    return ready_;
}

JackServer::~JackServer() {
    stop(SIGTERM);
    if (slotFd_ >= 0) {
        close(slotFd_); // releases the slot
    }
    if (hadPrevious_) {
        setenv("JACK_DEFAULT_SERVER", previous_.c_str(), 1);
    } else {
        unsetenv("JACK_DEFAULT_SERVER");
    }
}

} // namespace testsupport
