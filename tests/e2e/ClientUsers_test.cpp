// Readings are personal data: on a machine shared by several accounts, only the programs of
// the user running the relay (and root's) receive them unless the user lets others in. The
// test runs as root and starts clients, and a relay, as unprivileged users.

#include "support/LoopbackClient.h"
#include "support/OtherUser.h"
#include "support/TestWorld.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace relay::e2e {
namespace {

using namespace vantrel::relayworld;
using namespace vantrel::test;
using vantrel::test::kNobody;
using vantrel::test::OtherUser;
using vantrel::test::TestWorld;
using namespace std::chrono_literals;

constexpr std::size_t kRecords = 50;
const std::string kNobodyRefused = "Refused a connection from user nobody (uid 65534): readings "
                                   "go only to your own programs; see --allow-user";

// The relay's monitor as `user`, asking for raw output until it has kRecords records or the
// relay closes the connection (status 1).
std::unique_ptr<ChildProcess> monitorAs(TestWorld& world, OtherUser& user, bool v6,
                                        std::uint16_t port) {
    const auto command = user.command(
        "vantrel-monitor", {"--host", v6 ? "::1" : "127.0.0.1", "--port", std::to_string(port),
                            "--raw", "--print", "--once", "--count", std::to_string(kRecords)});
    return world.launch(command.program, command.args);
}

// Whether `monitor` ended having printed kRecords records.
void expectServed(ChildProcess& monitor, ChildProcess& relay) {
    EXPECT_EQ(monitor.waitExit(15s), std::optional<int>(0))
        << monitor.stderrText() << relay.stderrText();
    EXPECT_EQ(countOf(monitor.stdoutText(), "\n"), kRecords) << monitor.stdoutText();
    EXPECT_NE(monitor.stdoutText().find("{\"rawEeg\":"), std::string::npos);
}

// Whether `monitor` was closed before it received anything.
void expectRefused(ChildProcess& monitor, ChildProcess& relay) {
    EXPECT_EQ(monitor.waitExit(10s), std::optional<int>(1))
        << monitor.stderrText() << relay.stderrText();
    EXPECT_EQ(monitor.stdoutText(), "");
    EXPECT_EQ(monitor.stderrText().find("bad line"), std::string::npos) << monitor.stderrText();
}

bool receivesSamples(LoopbackClient& client) {
    return client.readUntil(
        [](const std::string& bytes) { return countOf(bytes, "{\"rawEeg\":") > kRecords; }, 10s);
}

class ClientUsers : public testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (auto why = OtherUser::unavailable(); !why.empty()) {
            GTEST_SKIP() << why;
        }
    }
    bool v6() const { return GetParam(); }
};

TEST_P(ClientUsers, AnotherUsersProgramIsClosedUnheardWhileTheRelaysOwnIsServed) {
    TestWorld world;
    auto running = world.start({}, {"--verbose"});
    OtherUser nobody;
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        auto monitor = monitorAs(world, nobody, v6(), running.port);
        expectRefused(*monitor, running.relay);
    }
    ASSERT_TRUE(running.relay.waitForStderr(kNobodyRefused, 5s)) << running.relay.stderrText();
    EXPECT_EQ(running.relay.stderrCount(kNobodyRefused), 1u) << "once a minute per user";
    // Never a client: no arrival for the coordinator, no headset opened for it.
    for (const char* never : {"Accepted client", "---->addedClient", "was opened"}) {
        EXPECT_EQ(running.relay.stderrCount(never), 0u) << never << "\n"
                                                        << running.relay.stderrText();
    }

    // The relay's own user (root here) is served, and counted alone.
    LoopbackClient own(running.port, {.v6 = v6()});
    ASSERT_TRUE(own.configure(true));
    EXPECT_TRUE(receivesSamples(own)) << running.relay.stderrText();
    EXPECT_EQ(running.relay.stderrCount("accept count = 1"), 1u) << running.relay.stderrText();
    EXPECT_EQ(running.relay.stderrCount("accept count = 2"), 0u);
}

TEST_P(ClientUsers, AUserLetInIsServed) {
    TestWorld world;
    auto running = world.start({}, {"--allow-user", "nobody"});
    OtherUser nobody;
    auto monitor = monitorAs(world, nobody, v6(), running.port);
    expectServed(*monitor, running.relay);
    EXPECT_EQ(running.relay.stderrCount("Refused"), 0u) << running.relay.stderrText();
}

INSTANTIATE_TEST_SUITE_P(Loopback, ClientUsers, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "IPv6" : "IPv4");
                         });

// Run by an unprivileged user, the relay serves that user's programs and root's, and refuses
// a third user's.
TEST(ClientUsersOfAnUnprivilegedRelay, ItsOwnAndRootsProgramsAreServed) {
    if (auto why = OtherUser::unavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    TestWorld world;
    auto sim = world.launchSim();
    const auto slave = simDevice(*sim);
    struct stat original {};
    ASSERT_EQ(::stat(slave.c_str(), &original), 0);
    ::chmod(slave.c_str(), 0666);
    vantrel::test::openToEveryone(world.root());

    OtherUser nobody;
    const auto command = nobody.command(
        "vantrel-relay", {"--port", "0", "--device-dir", world.devices().string(), "--verbose"},
        world.relayProgram().filename().string());
    auto relay = world.launch(command.program, command.args);
    const auto port = TestWorld::waitForPort(*relay);
    ASSERT_NE(port, 0) << relay->stderrText();

    LoopbackClient root(port);
    ASSERT_TRUE(root.configure(true));
    EXPECT_TRUE(receivesSamples(root)) << relay->stderrText();
    auto own = monitorAs(world, nobody, true, port);
    expectServed(*own, *relay);

    constexpr uid_t kStranger = kNobody - 1;
    OtherUser stranger(kStranger, kStranger);
    auto refused = monitorAs(world, stranger, false, port);
    expectRefused(*refused, *relay);
    EXPECT_TRUE(relay->waitForStderr(
        "(uid " + std::to_string(kStranger) + "): readings go only to your own programs", 5s))
        << relay->stderrText();
    EXPECT_FALSE(root.closedByPeer());
    ::chmod(slave.c_str(), original.st_mode & 07777);
}

} // namespace
} // namespace relay::e2e
