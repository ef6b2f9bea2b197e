// Sleep and wake: the relay holds a delay inhibitor, closes the headset port before the
// system sleeps, lets the inhibitor go once it has, and reopens the port after the wake, with
// its clients connected throughout. Both programs follow logind the same way.

#include "FakeLogind.h"
#include "support/LoopbackClient.h"
#include "support/RelayMessages.h"
#include "support/ScopedEnv.h"
#include "support/TestWorld.h"
#include "support/ThreadSanitizer.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <thread>

namespace relay::e2e {
namespace {

using namespace vantrel::relayworld;
using namespace vantrel::test;
using vantrel::test::TestWorld;
using namespace std::chrono_literals;

using vantrel::test::kThreadSanitizer;

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return condition();
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class SleepWake : public ::testing::TestWithParam<std::string> {};

TEST_P(SleepWake, PortClosesBeforeSleepAndReopensAfterWakeWithClientsKept) {
    if (GetParam() == "vantrel-relay-qt" &&
        !std::filesystem::exists(std::filesystem::path(VANTREL_BIN_DIR) / GetParam())) {
        GTEST_SKIP() << "the desktop program is not built";
    }
    if (GetParam() == "vantrel-relay-qt" && kThreadSanitizer) {
        GTEST_SKIP() << "Qt's libraries are not instrumented for the thread sanitizer";
    }
    FakeLogind logind;
    // The desktop program without a display or session bus: no tray, the relay runs on.
    TestWorld world(GetParam(),
                    {"DBUS_SYSTEM_BUS_ADDRESS=" + logind.address(), "QT_QPA_PLATFORM=offscreen",
                     "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus"});
    auto running = world.start({}, {"--verbose"}); // the port's notices are debug lines
    auto& relay = running.relay;
    const auto port = running.port;
    ASSERT_TRUE(eventually([&] { return logind.heldInhibitors() == 1; }, 10s))
        << relay.stderrText();
    EXPECT_EQ(logind.lastInhibit(), "sleep/delay");

    LoopbackClient client(port);
    ASSERT_TRUE(client.configure(true));
    ASSERT_TRUE(client.readUntil([](const std::string& b) { return rawSampleCount(b) > 50; }, 15s))
        << relay.stderrText();

    const auto beforeSleep = relay.stderrText().size();
    logind.prepareForSleep(true);
    ASSERT_TRUE(relay.waitForStderr("accessoryDidDisconnect", 10s)) << relay.stderrText();
    // The inhibitor goes only once the port is closed, and then the machine may sleep.
    ASSERT_TRUE(eventually([&] { return logind.heldInhibitors() == 0; }, 10s))
        << relay.stderrText();

    logind.prepareForSleep(false);
    ASSERT_TRUE(relay.waitForStderr("The system woke up", 10s)) << relay.stderrText();
    client.clear();
    ASSERT_TRUE(client.readUntil([](const std::string& b) { return rawSampleCount(b) > 50; }, 15s))
        << relay.stderrText();
    EXPECT_FALSE(client.closedByPeer());
    // Held again for the next sleep.
    EXPECT_TRUE(eventually([&] { return logind.heldInhibitors() == 1; }, 10s));
    EXPECT_EQ(logind.inhibitCalls(), 2);

    relay.signal(SIGTERM);
    EXPECT_EQ(relay.waitExit(10s), std::optional<int>(0)) << relay.stderrText();
    // The relay closed the port itself, and the clients stayed: neither a failure nor idle.
    const std::string stretch = relay.stderrText().substr(beforeSleep);
    for (const char* never : {"Notification: Warning", "Status: headset not connected",
                              "Status: idle", "Notification: Vantrel Relay: No headset"}) {
        EXPECT_EQ(countOf(stretch, never), 0u) << never << "\n" << stretch;
    }
}

TEST(SleepWakeWithoutBus, RelayRunsOnWithOneLogLine) {
    TestWorld world("vantrel-relay", {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/bus"});
    auto& relay = world.startRelay();
    EXPECT_TRUE(relay.waitForStderr("sleep and wake are not followed", 10s));
    EXPECT_EQ(relay.stderrCount("sleep and wake"), 1u);
    relay.signal(SIGTERM);
    EXPECT_EQ(relay.waitExit(10s), std::optional<int>(0));
}

// The machine's logind, here a stand-in on the bus the test's own environment names as a
// desktop session's does, never reaches a world that names no bus of its own.
TEST(SleepWakeWithoutBus, AWorldThatNamesNoBusKeepsTheMachinesLogindAway) {
    FakeLogind machine;
    ScopedEnv machineBus("DBUS_SYSTEM_BUS_ADDRESS", machine.address());
    TestWorld world;
    auto& relay = world.startRelay();
    EXPECT_TRUE(relay.waitForStderr("sleep and wake are not followed", 10s)) << relay.stderrText();
    EXPECT_EQ(machine.inhibitCalls(), 0);
    relay.signal(SIGTERM);
    EXPECT_EQ(relay.waitExit(10s), std::optional<int>(0));
}

INSTANTIATE_TEST_SUITE_P(BothPrograms, SleepWake,
                         ::testing::Values("vantrel-relay", "vantrel-relay-qt"),
                         [](const auto& info) {
                             return info.param == "vantrel-relay" ? std::string("Headless")
                                                                  : std::string("Desktop");
                         });

} // namespace
} // namespace relay::e2e
