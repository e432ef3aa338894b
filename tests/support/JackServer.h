#pragma once

#include <string>
#include <sys/types.h>

namespace testsupport {

// A private JACK server for one test: `jackd --no-realtime -n NAME -d dummy
// -r RATE -p 64` with a NAME unique to this process and object. The dummy
// driver has the usual "system:playback_1/2" ports, so connections work.
//
// The constructor starts it, points every JACK client this process opens
// afterwards at it (JACK_DEFAULT_SERVER=NAME) and waits until a client can
// connect; ready() tells whether that happened in time. The destructor stops
// the server by its PID (SIGTERM, SIGKILL after 10 s) and restores the
// environment variable. Use one server at a time per process.
class JackServer {
  public:
    explicit JackServer(int rate = 48000, int period = 64);
    ~JackServer();
    JackServer(const JackServer&) = delete;
    JackServer& operator=(const JackServer&) = delete;

    bool ready() const { return ready_; }
    const std::string& name() const { return name_; }
    int rate() const { return rate_; }
    pid_t pid() const { return pid_; }

  private:
    std::string name_;
    int rate_;
    pid_t pid_ = -1;
    bool ready_ = false;
    bool hadPrevious_ = false;
    std::string previous_;
};

} // namespace testsupport
