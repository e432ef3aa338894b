// The phone simulator's largest datagram is one that IPv4 carries: the
// largest --frames it accepts arrives whole, and one more is refused.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/Process.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

// Checks the upper limit of --frames against a plain loopback UDP socket in place of a receiver.
// The kernel picks the port, which is read back and handed to the simulator. The first run has to
// deliver its packet in one piece, the second has to end with status 2 and an error line.
TEST(PhoneLimitsTest, LargestFramesArriveWholeAndOneMoreIsRefused) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t length = sizeof a;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length), 0);
    const std::string port = std::to_string(ntohs(a.sin_port));
    const int big = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);

    const ProcessResult sent = run({builtProgram("tunvoy-phone"), "--port", port, "--frames",
                                    "16372", "--seconds", "0.02", "--quiet"},
                                   {}, 30s);
    EXPECT_EQ(sent.status, 0) << sent.output;
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1) << "nothing arrived";
    std::vector<unsigned char> buffer(70000);
    // 16372 * 4 + 16 is 65504 bytes, within the 65507 that a UDP datagram over IPv4 can carry; one
    // more frame would make 65508. The buffer is larger still, so recv cannot cut the datagram
    // short.
    EXPECT_EQ(recv(fd, buffer.data(), buffer.size(), 0), 16 + 16372 * 4);
    close(fd);

    const ProcessResult refused =
        run({builtProgram("tunvoy-phone"), "--port", port, "--frames", "16373"}, {}, 30s);
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.output, "tunvoy-phone: --frames must be 0 to 16372\n");
}

} // namespace
