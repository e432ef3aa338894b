#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include "net/ServiceAdvertiser.h"

namespace {

TEST(ServiceAdvertiserTest, PrettyHostnameFromMachineInfo) {
    struct Case {
        const char* text;
        const char* name;
    };
    const Case cases[] = {
        {"PRETTY_HOSTNAME=Studio\n", "Studio"},
        {"CHASSIS=desktop\nPRETTY_HOSTNAME=\"Karaoke Room\"\nDEPLOYMENT=x\n", "Karaoke Room"},
        {"PRETTY_HOSTNAME='Anna'\"'\"'s PC'\n", "Anna's PC"},
        {"PRETTY_HOSTNAME=\"Say \\\"hi\\\"\"\n", "Say \"hi\""},
        {"PRETTY_HOSTNAME=Bar\\ Room  \r\n", "Bar Room"},
        {"# PRETTY_HOSTNAME=Commented\nICON_NAME=computer\n", ""},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ServiceAdvertiser::prettyHostname(c.text), c.name) << c.text;
}

// On this machine as it is: the pretty name of its machine-info file when it
// has one, else its UTS node name, which the kernel always has; never the
// last-resort fallback.
TEST(ServiceAdvertiserTest, ComputerNameOfThisMachine) {
    std::string expected;
    if (std::ifstream file("/etc/machine-info"); file) {
        const std::string text((std::istreambuf_iterator<char>(file)), {});
        expected = ServiceAdvertiser::prettyHostname(text);
    }
    if (expected.empty()) {
        utsname uts{};
        ASSERT_EQ(uname(&uts), 0);
        expected = uts.nodename;
    }
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(ServiceAdvertiser::computerName(), expected);
}

// Exit statuses of the child below.
constexpr int childSkipped = 77;
constexpr int childFailed = 1;

// In a forked child with its own host name and an /etc of its own (an empty
// tmpfs), so that both sources of the name can be set or taken away.
int computerNameInPrivateHost() {
    if (unshare(CLONE_NEWUTS | CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/etc", "tmpfs", 0, nullptr) != 0)
        return childSkipped;
    struct Step {
        const char* machineInfo; // nullptr: no /etc/machine-info
        const char* hostName;
        const char* expected;
    };
    const Step steps[] = {
        {"PRETTY_HOSTNAME=\"Karaoke Room\"\n", "studio-pc", "Karaoke Room"},
        {"PRETTY_HOSTNAME=\n", "studio-pc", "studio-pc"},
        {nullptr, "studio-pc", "studio-pc"},
        {"PRETTY_HOSTNAME=Bar\n", "", "Bar"},
        {nullptr, "", "Mac"},
        {"ICON_NAME=computer\n", "", "Mac"},
    };
    int failures = 0;
    for (const Step& s : steps) {
        std::remove("/etc/machine-info");
        if (s.machineInfo)
            std::ofstream("/etc/machine-info") << s.machineInfo;
        if (sethostname(s.hostName, std::char_traits<char>::length(s.hostName)) != 0)
            return childSkipped;
        const std::string name = ServiceAdvertiser::computerName();
        if (name != s.expected) {
            std::printf("machine-info %s, host \"%s\": got \"%s\", expected \"%s\"\n",
                        s.machineInfo ? s.machineInfo : "(none)", s.hostName, name.c_str(),
                        s.expected);
            ++failures;
        }
    }
    std::fflush(stdout);
    return failures == 0 ? 0 : childFailed;
}

TEST(ServiceAdvertiserTest, ComputerNamePrefersPrettyNameThenHostNameThenMac) {
    std::fflush(stdout);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        _exit(computerNameInPrivateHost());
    int raw = 0;
    ASSERT_EQ(waitpid(pid, &raw, 0), pid);
    ASSERT_TRUE(WIFEXITED(raw)) << raw;
    if (WEXITSTATUS(raw) == childSkipped)
        GTEST_SKIP() << "needs private UTS and mount namespaces (root)";
    EXPECT_EQ(WEXITSTATUS(raw), 0);
}

TEST(ServiceAdvertiserTest, WithoutADaemonPublishingReturnsAtOnce) {
    // No bus at this address: the registration gives up silently.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tunvoy-test-bus", 1);
    const auto start = std::chrono::steady_clock::now();
    ServiceAdvertiser advertiser("Test Name", 50505);
    EXPECT_EQ(advertiser.name(), "Test Name");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

} // namespace
