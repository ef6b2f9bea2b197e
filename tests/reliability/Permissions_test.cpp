// A user outside the dialout group, or a device directory the user may not read: the relay
// must say what is wrong and how to mend it, and keep trying while a client waits. As root
// every permission passes, so there the relay runs as the unprivileged user "nobody".

#include "relayworld/Wait.h"
#include "support/LoopbackClient.h"
#include "support/OtherUser.h"
#include "support/TestWorld.h"

#include "relayworld/Wait.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace relay::e2e {
namespace {

using namespace vantrel::relayworld;
using namespace vantrel::test;
using vantrel::test::OtherUser;
using vantrel::test::TestWorld;
using namespace std::chrono_literals;

// The relay of `world`, started as the unprivileged `user` when the test runs as root, from
// copies that user may reach wherever the checkout lives.
std::unique_ptr<ChildProcess> startUnprivilegedRelay(TestWorld& world, OtherUser& user) {
    std::vector<std::string> args = {"--port", "0", "--device-dir", world.devices().string()};
    if (::geteuid() != 0) {
        return world.launch(world.relayProgram(), args);
    }
    const auto command =
        user.command("vantrel-relay", args, world.relayProgram().filename().string());
    return world.launch(command.program, command.args);
}

enum class Denied { DeviceNode, DeviceDirectory };

class PermissionDenied : public testing::TestWithParam<Denied> {};

TEST_P(PermissionDenied, IsExplainedWithTheFixAndRetriedUntilMended) {
    if (::geteuid() == 0 && !OtherUser::unavailable().empty()) {
        GTEST_SKIP() << OtherUser::unavailable();
    }
    TestWorld world;
    auto sim = world.launchSim({"--counting"});
    const auto slave = simDevice(*sim);
    struct stat original {};
    ASSERT_EQ(::stat(slave.c_str(), &original), 0);
    const bool node = GetParam() == Denied::DeviceNode;
    OtherUser nobody;
    if (::geteuid() == 0) {
        vantrel::test::openToEveryone(world.root());
    }
    if (node) {
        // As a system without a udev rule leaves it: root's and the tty group's only.
        ::chmod(slave.c_str(), 0600);
    } else {
        ::chmod(slave.c_str(), 0666);
        ::chmod(world.devices().c_str(), 0311);
    }
    auto relay = startUnprivilegedRelay(world, nobody);
    const auto port = TestWorld::waitForPort(*relay);
    ASSERT_NE(port, 0) << relay->stderrText();
    LoopbackClient raw(port);
    ASSERT_TRUE(raw.configure(true));

    // One explanation naming the fix, then the attempts go on every 3 s while the client
    // waits, without saying the same again.
    const std::string fix = node ? "dialout" : "chmod a+rx " + world.devices().string();
    EXPECT_TRUE(relay->waitForStderr(fix, 10s)) << relay->stderrText();
    if (node) {
        EXPECT_TRUE(waitUntil(
            [&] { return countOf(relay->stderrText(), "Retrying the headset connection") >= 2; },
            10s))
            << relay->stderrText();
        const std::string log = relay->stderrText();
        EXPECT_EQ(countOf(log, "Cannot open " + slave.string()) +
                      countOf(log, "Cannot open " +
                                       (world.devices() / "tty.LumoPulseMobile-Sim").string()),
                  1u)
            << log;
        EXPECT_EQ(countOf(log, "Notification: Warning: "), 1u) << log;
        EXPECT_NE(log.find("Join the group dialout"), std::string::npos) << log;
    }
    EXPECT_TRUE(relay->running());
    EXPECT_FALSE(raw.closedByPeer());

    // Mended: for the device node the next attempt opens the headset and the waiting client
    // gets its samples; the directory is watched from the start, so it takes a new start.
    std::unique_ptr<LoopbackClient> waiting;
    if (node) {
        ::chmod(slave.c_str(), 0666);
    } else {
        ::chmod(world.devices().c_str(), 0777);
        relay->signal(SIGTERM);
        ASSERT_TRUE(relay->waitExit(5s).has_value());
        relay = startUnprivilegedRelay(world, nobody);
        const auto again = TestWorld::waitForPort(*relay);
        ASSERT_NE(again, 0) << relay->stderrText();
        waiting = std::make_unique<LoopbackClient>(again);
        ASSERT_TRUE(waiting->configure(true));
    }
    LoopbackClient& client = node ? raw : *waiting;
    EXPECT_TRUE(client.readUntil(
        [](const std::string& bytes) { return std::count(bytes.begin(), bytes.end(), '\n') > 100; },
        10s))
        << relay->stderrText();
    ::chmod(slave.c_str(), original.st_mode & 07777);
}

INSTANTIATE_TEST_SUITE_P(Access, PermissionDenied,
                         testing::Values(Denied::DeviceNode, Denied::DeviceDirectory),
                         [](const testing::TestParamInfo<Denied>& info) {
                             return std::string(info.param == Denied::DeviceNode
                                                    ? "DeviceNode"
                                                    : "DeviceDirectory");
                         });

} // namespace
} // namespace relay::e2e
