#include <gtest/gtest.h>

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

TEST(ServiceAdvertiserTest, ComputerNameIsNeverEmpty) {
    EXPECT_FALSE(ServiceAdvertiser::computerName().empty());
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
