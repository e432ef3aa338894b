#pragma once

#include <string>

namespace testsupport {

// Moves the calling process into a private network namespace of its own
// (once; later calls return the first result) with the loopback interface up
// and multicast on. Every child started afterwards lives there too, so the
// receiver's port is free and no datagram leaves the machine. Needs root (or
// CAP_SYS_ADMIN); returns false with `why` set when it cannot be done, for
// the test to skip. Call it before the test starts any thread of its own.
bool enterPrivateNetwork(std::string& why);

} // namespace testsupport
