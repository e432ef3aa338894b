#pragma once

#include <map>
#include <memory>
#include <string>

#include "support/Process.h"

namespace testsupport {

// A D-Bus system bus and an avahi-daemon of their own for one test, on the
// loopback interface of the test's private network namespace (see
// enterPrivateNetwork), so that multicast DNS never leaves it. The bus
// listens on a socket in a temporary directory; the daemon runs in a
// private mount namespace with a fresh /run, so its pid file and socket
// clash with nothing. env() gives DBUS_SYSTEM_BUS_ADDRESS for the clients.
// Both are stopped by their PIDs when the object goes away.
class PrivateAvahi {
  public:
    PrivateAvahi();
    ~PrivateAvahi();
    PrivateAvahi(const PrivateAvahi&) = delete;
    PrivateAvahi& operator=(const PrivateAvahi&) = delete;

    // Empty when the daemon is up; otherwise why not.
    const std::string& failure() const { return failure_; }
    std::map<std::string, std::string> env() const;
    // Stops the daemon (SIGTERM, as a service manager would) and starts a
    // new one on the same bus; true when it is up again.
    bool restartDaemon();

  private:
    void startDaemon();
    TempDir dir_;
    std::string busAddress_;
    std::unique_ptr<Child> bus_;
    std::unique_ptr<Child> daemon_;
    std::string failure_;
};

// avahi-browse's parsable output escapes a name's dots, backslashes and
// non-printable bytes as \. \\ and \DDD; this undoes it.
std::string unescapeBrowseName(const std::string& text);

} // namespace testsupport
