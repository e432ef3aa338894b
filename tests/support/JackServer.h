#pragma once

#include <string>
#include <sys/types.h>

namespace testsupport {

// A private JACK server for one test: `jackd --no-realtime -n NAME -d dummy
// -r RATE -p 64`; its output is appended to /tmp/NAME.log. The dummy driver
// has the usual "system:playback_1/2" ports, so connections work.
//
// The constructor starts it, points every JACK client this process opens
// afterwards at it (JACK_DEFAULT_SERVER=NAME) and waits until a client can
// connect; ready() tells whether that happened in time. The destructor stops
// the server by its PID (SIGTERM, SIGKILL after 10 s) and restores the
// environment variable. The server also gets SIGTERM when the thread that
// created the fixture ends, so create it on the test's main thread. Use one
// server at a time per process.
//
// JACK keeps its servers' registry in /dev/shm and allows 8 servers in one.
// Under CTest every test has a /dev/shm of its own (support/private-shm):
// there the server is simply "tunvoy-test". A test program run without it
// shares the machine's /dev/shm, so parallel ones share 4 slots, held as
// flock() locks on /tmp/tunvoy-jackd-slot-K.lock, and name their server
// "tunvoy-test-K" after theirs: a fixture waits (up to 5 minutes) for a free
// slot before it starts its server. The kernel drops the lock when a process
// dies, so no slot stays taken.
// Where the named JACK server of this user listens for its clients.
std::string jackServerSocket(const std::string& server);

class JackServer {
  public:
    // realtime: leave out --no-realtime, so that the dummy driver keeps its
    // time when the machine is loaded (where real-time scheduling is not
    // allowed, jackd runs without it).
    explicit JackServer(int rate = 48000, int period = 64, bool realtime = false);
    ~JackServer();
    JackServer(const JackServer&) = delete;
    JackServer& operator=(const JackServer&) = delete;

    // Stops the server by its PID with `signal` (SIGKILL after 10 s); the
    // name and the environment stay, so that a later restart() brings up a
    // server of the same name. Returns when the server has ended.
    bool stop(int signal);
    // Starts a server of the same name again (stopping a running one with
    // SIGTERM first), possibly at another rate and buffer size; returns
    // ready(), here meaning that the server's socket takes connections.
    // Unlike the constructor it opens no client of its own: a receiver that
    // reconnects meanwhile must not see a client close while it opens.
    bool restart(int rate, int period);

    bool ready() const { return ready_; }
    const std::string& name() const { return name_; }
    int rate() const { return rate_; }
    pid_t pid() const { return pid_; }

  private:
    // othersOpening: other processes may be opening clients right now, so
    // readiness is checked without a client.
    void launch(int period, bool othersOpening);

    std::string name_;
    int rate_;
    bool realtime_;
    pid_t pid_ = -1;
    bool ready_ = false;
    int slotFd_ = -1;
    bool hadPrevious_ = false;
    std::string previous_;
};

} // namespace testsupport
