#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/Process.h"
#include "support/Wav.h"

namespace testsupport {

// Whether this process's libjack is PipeWire's (CTest puts it first on the
// library path for the tests of the PipeWire path).
bool onPipeWireJack();

// A PipeWire graph with everything private: under `dir` its runtime
// directory, its configuration (a null sink "Null Output"), a home and a
// session bus of its own; pipewire and wireplumber, and pipewire-pulse when
// asked. The test process takes the same environment, so that its own JACK
// clients are clients of this graph. Stops what it started when destroyed.
class PrivatePipeWire {
  public:
    PrivatePipeWire(const TempDir& dir, bool pulse);
    ~PrivatePipeWire();
    PrivatePipeWire(const PrivatePipeWire&) = delete;
    PrivatePipeWire& operator=(const PrivatePipeWire&) = delete;

    // Starts the daemons and waits (at most 45 s) until the null sink's
    // ports show up in JACK (or, without throughJack, the sink in pw-cli's
    // list: for a test whose own libjack is another server's); false when
    // they do not.
    bool start(bool throughJack = true);
    // Stops the daemons as a service manager would, with SIGTERM (the bus
    // stays).
    void stop();

    // Runs a recorder of the graph (pw-record, parecord) until it has
    // written `bytes` to `file` (at most 20 s), stops it as a user would
    // (SIGINT) and reads the file.
    Wav recordUntil(const std::vector<std::string>& argv, const std::string& file, long bytes);

    // The graph's environment, for the processes a test starts in it.
    std::map<std::string, std::string> env;

  private:
    const bool pulse;
    std::unique_ptr<Child> bus, daemon, session, pulseServer;
};

} // namespace testsupport
