/*
 * Gives the test process a network of its own and brings up its loopback, which is down in a new
 * namespace. The work runs once under call_once, and statics keep its outcome for later callers.
 */
#include "support/NetNamespace.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

bool enterPrivateNetwork(std::string& why) {
    static std::once_flag once;
    static bool ok = false;
    static std::string reason;
    std::call_once(once, [] {
        // Moves only the calling thread; threads and processes it starts afterwards inherit the
        // namespace.
        if (unshare(CLONE_NEWNET) != 0) {
            reason = std::string("cannot create a network namespace: ") + std::strerror(errno);
            return;
        }
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        ifreq request{};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
            reason = std::string("cannot read the loopback flags: ") + std::strerror(errno);
        } else {
            // Adds to the flags just read, so those already set are kept.
            request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_MULTICAST);
            if (ioctl(fd, SIOCSIFFLAGS, &request) != 0)
                reason = std::string("cannot bring the loopback up: ") + std::strerror(errno);
            else
                ok = true;
        }
        if (fd >= 0)
            close(fd);
    });
    why = reason;
    return ok;
}

} // namespace testsupport
