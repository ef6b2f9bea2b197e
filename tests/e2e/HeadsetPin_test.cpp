// Two headsets in one device folder, as in a lab with two subjects: a relay pinned to one
// never opens the other, and an unpinned relay says when it starts reading another one.

#include "support/LoopbackClient.h"
#include "support/TestWorld.h"

#include "relayworld/Wait.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace relay::e2e {
namespace {

using namespace vantrel::relayworld;
using namespace vantrel::test;
using vantrel::test::TestWorld;
using namespace std::chrono_literals;

// Each headset streams its own signal level, so a client can tell whose readings it gets.
struct Headset {
    const char* name;
    int level;
};
constexpr Headset kOwn{"LumoPulseMobile-A", 7};
constexpr Headset kOther{"LumoPulseMobile-B", 9};

std::unique_ptr<ChildProcess> plugIn(TestWorld& world, const Headset& headset) {
    return world.launchSim({"--name", headset.name, "--signal", std::to_string(headset.level)});
}

// Waits for a full record of `headset` at `client`.
bool readsFrom(LoopbackClient& client, const Headset& headset) {
    const std::string mark = "\"poorSignalLevel\":" + std::to_string(headset.level) + "}";
    return client.readUntil(
        [&](const std::string& received) { return received.find(mark) != std::string::npos; }, 20s);
}

std::string opened(const Headset& headset) {
    return std::string("--Serial port ") + headset.name + " was opened";
}

TEST(HeadsetPin, APinnedRelayNeverOpensAnotherHeadsetAndWaitsForItsOwn) {
    TestWorld world;
    auto other = plugIn(world, kOther);
    auto own = plugIn(world, kOwn);
    auto& relay = world.startRelay({"--headset", kOwn.name, "--verbose"});
    LoopbackClient client(world.port());
    ASSERT_TRUE(client.configure(false));
    ASSERT_TRUE(readsFrom(client, kOwn)) << relay.stderrText();

    // Unplugged: every retry finds no headset of its own and leaves the other alone. Two
    // failed attempts after the unplug prove the relay looked while the other streamed.
    const auto failedBefore = relay.stderrCount("errorCode=2");
    own.reset();
    EXPECT_TRUE(
        waitUntil([&] { return relay.stderrCount("errorCode=2") >= failedBefore + 2; }, 20s))
        << relay.stderrText();
    EXPECT_EQ(relay.stderrCount(opened(kOther)), 0u) << relay.stderrText();

    // Its own headset back: the relay serves it again, and still never the other.
    client.clear();
    own = plugIn(world, kOwn);
    EXPECT_TRUE(readsFrom(client, kOwn)) << relay.stderrText();
    EXPECT_EQ(relay.stderrCount(opened(kOther)), 0u) << relay.stderrText();
    EXPECT_EQ(client.received().find("\"poorSignalLevel\":" + std::to_string(kOther.level)),
              std::string::npos);
    EXPECT_EQ(relay.stderrCount("Now reading headset"), 0u) << relay.stderrText();

    auto listed = world.launchRelay({"--list-ports", "--headset", kOwn.name});
    ASSERT_EQ(listed->waitExit(5s), std::optional<int>(0)) << listed->stderrText();
    const std::string ports = listed->stdoutText();
    EXPECT_NE(ports.find(std::string("tty.") + kOwn.name + "  " +
                         (world.devices() / (std::string("tty.") + kOwn.name)).string() +
                         "  headset: pinned with --headset"),
              std::string::npos)
        << ports;
    EXPECT_NE(ports.find(std::string("headset, never opened: the relay is pinned to ") + kOwn.name),
              std::string::npos)
        << ports;
    auto away = world.launchRelay({"--list-ports", "--headset", "LumoPulseMobile-Z"});
    ASSERT_EQ(away->waitExit(5s), std::optional<int>(0)) << away->stderrText();
    EXPECT_NE(away->stdoutText().find("The pinned headset tty.LumoPulseMobile-Z (--headset) is "
                                      "not there now"),
              std::string::npos)
        << away->stdoutText();
}

// Without a pin the relay takes whichever headset there is, and says so each time that is
// another one than it read before: once per change, never at its first opening.
TEST(HeadsetPin, UnpinnedEveryChangeOfHeadsetIsWarnedOnce) {
    TestWorld world;
    auto first = plugIn(world, kOwn);
    auto second = plugIn(world, kOther);
    auto& relay = world.startRelay();
    LoopbackClient client(world.port());
    ASSERT_TRUE(client.configure(false));
    ASSERT_TRUE(readsFrom(client, kOwn)) << "the first listed is opened first\n"
                                         << relay.stderrText();
    EXPECT_EQ(relay.stderrCount("Now reading headset"), 0u) << "the first opening is no change";

    const auto warned = [&](const Headset& now, const Headset& before) {
        return relay.stderrCount(std::string("warning: Now reading headset ") + now.name +
                                 ", no longer " + before.name);
    };
    const auto notified = [&](const Headset& now) {
        return relay.stderrCount(std::string("Notification: Warning: Now reading headset ") +
                                 now.name + "\n");
    };
    first.reset();
    client.clear();
    ASSERT_TRUE(readsFrom(client, kOther)) << relay.stderrText();
    EXPECT_EQ(warned(kOther, kOwn), 1u) << relay.stderrText();
    EXPECT_EQ(notified(kOther), 1u) << relay.stderrText();

    first = plugIn(world, kOwn);
    second.reset();
    client.clear();
    ASSERT_TRUE(readsFrom(client, kOwn)) << relay.stderrText();
    EXPECT_EQ(warned(kOwn, kOther), 1u) << relay.stderrText();
    EXPECT_EQ(notified(kOwn), 1u) << relay.stderrText();
    EXPECT_EQ(warned(kOther, kOwn), 1u) << relay.stderrText();
}

} // namespace
} // namespace relay::e2e
