#pragma once

#include <cstdio>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "support/JackServer.h"

namespace testsupport {

// A listening socket where the named JACK server's should be, which takes
// connections and never answers: an open of a JACK client on that name
// hangs.
class DeafServer {
  public:
    explicit DeafServer(const std::string& name) {
        path = jackServerSocket(name);
        unlink(path.c_str());
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 16) == 0;
    }
    ~DeafServer() {
        close(fd);
        unlink(path.c_str());
    }
    DeafServer(const DeafServer&) = delete;
    DeafServer& operator=(const DeafServer&) = delete;
    bool ok = false;

  private:
    std::string path;
    int fd = -1;
};

} // namespace testsupport
