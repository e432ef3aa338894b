// The DNS-SD registration, seen by avahi-browse through a private
// avahi-daemon inside the test's own network namespace.

#include <gtest/gtest.h>

#include <sstream>

#include "support/LiveRig.h"
#include "support/PrivateAvahi.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

// The fields of one avahi-browse -p line, split at unescaped semicolons.
std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out(1);
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
            out.back() += line.substr(i, 2);
            ++i;
        } else if (line[i] == ';') {
            out.emplace_back();
        } else {
            out.back() += line[i];
        }
    }
    return out;
}

class DnsSdTest : public LiveTest {};

// Browses until `name` resolves (at most 20 s); the resolved fields or none.
std::vector<std::string> resolve(const std::string& name,
                                 const std::map<std::string, std::string>& env) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        const ProcessResult browse =
            run({"/usr/bin/avahi-browse", "-rpt", "_tunvoy._udp"}, env, 15s);
        std::istringstream in(browse.output);
        std::string line;
        while (std::getline(in, line)) {
            const auto f = fields(line);
            if (f.size() >= 10 && f[0] == "=" && unescapeBrowseName(f[3]) == name)
                return f;
        }
    }
    return {};
}

TEST_F(DnsSdTest, ListeningNameResolvesOnPort50505AndAgainAfterTheDaemonRestarts) {
    PrivateAvahi avahi;
    ASSERT_TRUE(avahi.failure().empty()) << avahi.failure();

    auto env = rig->env();
    for (const auto& [k, v] : avahi.env())
        env[k] = v;
    std::vector<std::string> argv = {builtProgram("TunvoyReceiver"), "--headless"};
    Child receiver(argv, env);
    ASSERT_TRUE(receiver.waitFor("listening on udp :50505 as \"", 20s)) << receiver.output();
    const std::string out = receiver.output();
    const auto start = out.find("as \"") + 4;
    const std::string name = out.substr(start, out.find('"', start) - start);
    ASSERT_FALSE(name.empty());

    std::vector<std::string> resolved = resolve(name, env);
    ASSERT_FALSE(resolved.empty()) << "not resolved: " << name;
    EXPECT_EQ(resolved[4], "_tunvoy._udp");
    EXPECT_EQ(resolved[5], "local");
    EXPECT_EQ(resolved[8], "50505");
    EXPECT_EQ(resolved[9], "") << "no TXT record";

    // The daemon restarts (a package upgrade, a network change): the
    // receiver publishes itself again under the same name.
    ASSERT_TRUE(avahi.restartDaemon()) << avahi.failure();
    resolved = resolve(name, env);
    ASSERT_FALSE(resolved.empty()) << "not resolved after the restart: " << name;
    EXPECT_EQ(resolved[8], "50505");
    EXPECT_EQ(receiver.wait(std::chrono::milliseconds(0)), -1) << "the receiver lives on";
    receiver.stop();
}

} // namespace
