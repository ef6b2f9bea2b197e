// What the headless relay says of its state, read from its log as a user reads it: the status
// lines and the notifications the console front-end writes.

#include "relayworld/Wait.h"
#include "support/LoopbackClient.h"
#include "support/TestWorld.h"

#include <gtest/gtest.h>

#include <csignal>

namespace relay::e2e {
namespace {

using namespace vantrel::relayworld;
using namespace vantrel::test;
using vantrel::test::TestWorld;
using namespace std::chrono_literals;

const std::string kIdleNotice = "Notification: Vantrel Relay: No headset in use.";
const std::string kWarning = "Notification: Warning: ";

bool hasSamples(const std::string& bytes) {
    return countOf(bytes, "{\"rawEeg\":") > 100;
}

// The relay's log from `from` on, once it has ended: everything its status changes posted
// before the end has been written by then.
std::string logAfterTheEnd(ChildProcess& relay, std::size_t from) {
    relay.signal(SIGTERM);
    EXPECT_EQ(relay.waitExit(10s), std::optional<int>(0)) << relay.stderrText();
    return relay.stderrText().substr(from);
}

// A raw client of `relay` on `port` that samples have reached.
std::unique_ptr<LoopbackClient> servedClient(ChildProcess& relay, std::uint16_t port) {
    auto client = std::make_unique<LoopbackClient>(port);
    EXPECT_TRUE(client->configure(true));
    EXPECT_TRUE(client->readUntil(hasSamples, 10s)) << relay.stderrText();
    EXPECT_TRUE(relay.waitForStderr("Status: headset connected", 5s)) << relay.stderrText();
    return client;
}

// The last application leaves while the headset streams: the relay closes the port itself,
// which is no failure. One idle notice, no warning, no failed status.
TEST(RelayStatus, SessionEndPostsOneIdleNoticeAndNoWarning) {
    TestWorld world;
    auto [sim, relay, port] = world.start();
    auto client = servedClient(relay, port);
    const auto mark = relay.stderrText().size();
    client.reset();
    ASSERT_TRUE(relay.waitForStderr("was closed", 10s)) << relay.stderrText();
    ASSERT_TRUE(relay.waitForStderr(kIdleNotice, 10s)) << relay.stderrText();
    const std::string log = logAfterTheEnd(relay, mark);
    EXPECT_EQ(countOf(log, kIdleNotice), 1u) << log;
    EXPECT_EQ(countOf(log, "Status: idle"), 1u) << log;
    EXPECT_EQ(countOf(log, kWarning), 0u) << log;
    EXPECT_EQ(countOf(log, "Status: headset not connected"), 0u) << log;
}

// Quitting while a client is served: the end's closing of the port is no failure either.
TEST(RelayStatus, QuitWhileServingPostsNoWarning) {
    TestWorld world;
    auto [sim, relay, port] = world.start();
    auto client = servedClient(relay, port);
    const auto mark = relay.stderrText().size();
    const std::string log = logAfterTheEnd(relay, mark);
    EXPECT_NE(log.find("Ending: closing the headset port"), std::string::npos) << log;
    for (const char* never : {kWarning.c_str(), "Status: headset not connected", "Status: idle"}) {
        EXPECT_EQ(countOf(log, never), 0u) << never << "\n" << log;
    }
}

// A headset switched off behind a port that still opens (the virtual headset's pty stays):
// the relay never says connected without a reading, tells the failure once, retries quietly
// with the reconnect entry kept, and says connected once readings come again.
TEST(RelayStatus, SilentButOpenableHeadsetNeverShowsConnected) {
    TestWorld world;
    auto& sim = world.startSim();
    sim.signal(SIGUSR1);
    ASSERT_TRUE(sim.waitForStderr("vantrel-sim: silent", 5s)) << sim.stderrText();
    auto& relay = world.startRelay({"--verbose"});
    LoopbackClient client(world.port());
    ASSERT_TRUE(client.configure(true));

    // Two retries after the first failure, each opening the port again.
    ASSERT_TRUE(relay.waitForStderr("Status: headset not connected", 15s)) << relay.stderrText();
    const auto failed = relay.stderrText().size();
    ASSERT_TRUE(waitUntil(
        [&] { return countOf(relay.stderrText().substr(failed), "was opened") >= 2; }, 30s))
        << relay.stderrText();
    std::string log = relay.stderrText();
    EXPECT_EQ(countOf(log, "Status: headset connected"), 0u) << log;
    EXPECT_EQ(countOf(log, kWarning), 1u) << log;
    EXPECT_EQ(countOf(log, "No readings from LumoPulseMobile-Sim within 5 s of its opening"), 1u)
        << log;
    const std::string retrying = log.substr(failed);
    EXPECT_GE(countOf(retrying, "Retrying the headset connection"), 1u) << retrying;
    for (const char* flicker : {"Status: connecting to the headset",
                                "Status: headset not connected", "Reconnect: not offered"}) {
        EXPECT_EQ(countOf(retrying, flicker), 0u) << flicker << "\n" << retrying;
    }
    EXPECT_FALSE(client.closedByPeer());

    // Switched on again: readings, and connected.
    sim.signal(SIGUSR1);
    client.clear();
    EXPECT_TRUE(client.readUntil(hasSamples, 20s)) << relay.stderrText();
    EXPECT_TRUE(relay.waitForStderr("Status: headset connected", 5s)) << relay.stderrText();
}

} // namespace
} // namespace relay::e2e
