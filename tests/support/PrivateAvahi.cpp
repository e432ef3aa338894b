/*
 * Runs an mDNS daemon on a D-Bus system bus of its own, so that tests can publish and browse
 * services apart from the machine's daemons. The constructor writes both configurations, starts
 * the bus, waits for its socket and then starts avahi-daemon, which needs the bus to register on.
 * Clients reach the pair through the variable in env(). A step that does not come up in time
 * leaves its reason in failure_.
 */
#include "support/PrivateAvahi.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace testsupport {

using namespace std::chrono_literals;

PrivateAvahi::PrivateAvahi() {
    const std::string socket = dir_.file("system_bus_socket");
    busAddress_ = "unix:path=" + socket;
    {
        // The enclosing block closes both files, and so flushes them, before a daemon reads them.
        std::ofstream bus(dir_.file("bus.conf"));
        bus << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
               "1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n"
               "  <type>system</type>\n"
               "  <listen>"
            << busAddress_
            << "</listen>\n"
               "  <auth>EXTERNAL</auth>\n"
               "  <policy context=\"default\">\n"
               "    <allow user=\"*\"/>\n"
               "    <allow own=\"*\"/>\n"
               "    <allow send_destination=\"*\"/>\n"
               "    <allow receive_sender=\"*\"/>\n"
               "  </policy>\n"
               "</busconfig>\n";
        std::ofstream avahi(dir_.file("avahi-daemon.conf"));
        avahi << "[server]\n"
                 "use-ipv4=yes\n"
                 "use-ipv6=no\n"
                 "allow-interfaces=lo\n"
                 "enable-dbus=yes\n"
                 "ratelimit-interval-usec=0\n"
                 "[wide-area]\n"
                 "enable-wide-area=no\n"
                 "[publish]\n"
                 "publish-hinfo=no\n"
                 "publish-workstation=no\n";
    }
    bus_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + dir_.file("bus.conf"),
                                 "--nofork", "--nopidfile"});
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The socket file appearing is the sign that the bus has come up; without it avahi-daemon
    // would have nothing to connect to.
    while (!std::filesystem::exists(socket) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    if (!std::filesystem::exists(socket)) {
        failure_ = "the private D-Bus daemon did not start";
        return;
    }
    startDaemon();
}

void PrivateAvahi::startDaemon() {
    // The tmpfs hides the machine's /run, so the daemon keeps its runtime files apart from those
    // of a system-wide one; the private mount namespace keeps that mount from showing outside. The
    // exec replaces the shell, so the child process is the daemon itself and stopping it leaves no
    // shell behind.
    const std::string command =
        "mount -t tmpfs tmpfs /run && mkdir -p /run/avahi-daemon && exec avahi-daemon -f " +
        dir_.file("avahi-daemon.conf") +
        " --no-drop-root --no-chroot --no-rlimits --no-proc-title 2>&1";
    daemon_ =
        std::make_unique<Child>(std::vector<std::string>{"/usr/bin/unshare", "-m", "--propagation",
                                                         "private", "/bin/sh", "-c", command},
                                env());
    if (!daemon_->waitFor("Server startup complete", 15s))
        failure_ = "avahi-daemon did not start: " + daemon_->output();
}

bool PrivateAvahi::restartDaemon() {
    if (daemon_)
        daemon_->stop();
    daemon_.reset();
    // startDaemon() sets failure_ only when it fails, so an old reason has to go first. The bus
    // keeps running, so the address from env() stays valid.
    failure_.clear();
    startDaemon();
    return failure_.empty();
}

PrivateAvahi::~PrivateAvahi() {
    // The daemon goes before the bus it is connected to. Either may be null when the constructor
    // gave up early.
    if (daemon_)
        daemon_->stop();
    if (bus_)
        bus_->stop();
}

std::map<std::string, std::string> PrivateAvahi::env() const {
    return {{"DBUS_SYSTEM_BUS_ADDRESS", busAddress_}};
}

// Undoes the escapes in browsed service names: a backslash with three digits is a decimal byte
// value, and before another character it stands for that character. "A\032B" gives "A B", and
// "A\.B" gives "A.B". A lone backslash at the end is kept.
std::string unescapeBrowseName(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i];
        } else if (i + 3 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1])) &&
                   std::isdigit(static_cast<unsigned char>(text[i + 2])) &&
                   std::isdigit(static_cast<unsigned char>(text[i + 3]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 3)));
            // Skips the three digits; the loop's own step then moves past the last of them.
            i += 3;
        } else {
            out += text[++i];
        }
    }
    return out;
}

} // namespace testsupport
