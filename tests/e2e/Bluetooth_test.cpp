// The relay with a paired Bluetooth headset and no device node: a stand-in BlueZ on a bus of
// the test's own as the system bus, the relay program, and TCP clients on loopback.

#include "support/FakeBluez.h"
#include "support/LoopbackClient.h"
#include "support/PrivateBus.h"
#include "support/Pty.h"
#include "support/RelayMessages.h"
#include "support/TestWorld.h"

#include "relayworld/RelayRecords.h"
#include "relayworld/Wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace relay::e2e {
namespace {

using namespace vantrel::relayworld;
using namespace vantrel::test;
using namespace std::chrono_literals;

constexpr const char* kAddress = "00:11:22:33:44:55";

std::vector<std::uint8_t> fixtureStream(const std::string& name) {
    std::ifstream in(std::string(VANTREL_FIXTURE_DIR) + "/streams/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

FakeBluez::Device headset() {
    FakeBluez::Device device;
    device.address = kAddress;
    device.alias = "LumoPulseMobile";
    return device;
}

// What a raw client of `port` receives once the stream of `rawSamples` raw samples has come
// through, every record but the no-contact ones: a client whose configuration the relay has
// read when the port opens gets one, which may come before or among the stream's first
// records; one whose configuration comes later gets none. Both kinds compare alike.
std::vector<std::string> recordsOfStream(LoopbackClient& client, std::size_t rawSamples,
                                         const ChildProcess& relay) {
    EXPECT_TRUE(client.readUntil(
        [rawSamples](const std::string& bytes) { return rawSampleCount(bytes) >= rawSamples; },
        60s))
        << relay.stderrText();
    std::vector<std::string> records;
    for (const auto& m : splitMessages(client.received())) {
        if (m.object + m.ending != kNoContactRecord) {
            records.push_back(m.object + m.ending);
        }
    }
    // Only what the stream itself gave: up to its last raw sample.
    while (!records.empty() && !rawSample(records.back()).has_value()) {
        records.pop_back();
    }
    return records;
}

std::size_t rawSamplesIn(const std::string& fixture) {
    std::ifstream in(std::string(VANTREL_FIXTURE_DIR) + "/streams/" + fixture);
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);) {
        count += rawSample(line).has_value() ? 1 : 0;
    }
    return count;
}

class BluetoothRelay : public ::testing::Test {
protected:
    PrivateBus bus;
    FakeBluez bluez{bus.address()};
    TestWorld world{"vantrel-relay", {"DBUS_SYSTEM_BUS_ADDRESS=" + bus.address()}};

    // Waits until the relay follows BlueZ: its profile is registered.
    void waitForProfile() {
        ASSERT_TRUE(waitUntil([&] { return !bluez.profiles().empty(); }, 20s, 5ms))
            << world.relay()->stderrText();
    }
};

TEST_F(BluetoothRelay, SamplesComeAsFromAPtyAndTheLastClientsDepartureReleasesTheHeadset) {
    const auto bytes = fixtureStream("mixed.bin");
    const std::size_t samples = rawSamplesIn("mixed.expected");
    ASSERT_GT(samples, 100u);

    // The same stream through a pseudo-terminal, in a world of its own.
    std::vector<std::string> fromPty;
    {
        TestWorld ptyWorld("vantrel-relay", {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent"});
        PtyDevice pty(ptyWorld.devices(), "LumoPulseMobile");
        auto& relay = ptyWorld.startRelay();
        LoopbackClient raw(ptyWorld.port());
        ASSERT_TRUE(raw.configure(true));
        // Paced as the line paces it; bytes written before the port opens wait in the line.
        std::thread feeder([&] {
            constexpr std::size_t kChunk = 576; // a tenth of a second at 57600 baud
            for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
                const auto end = std::min(bytes.size(), at + kChunk);
                pty.write(
                    std::string_view(reinterpret_cast<const char*>(bytes.data()) + at, end - at));
                std::this_thread::sleep_for(100ms);
            }
        });
        fromPty = recordsOfStream(raw, samples, relay);
        feeder.join();
    }

    bluez.addDevice(headset());
    bluez.setStream(kAddress, bytes);
    auto& relay = world.startRelay();
    waitForProfile();
    const auto profile = bluez.profiles().front();
    EXPECT_EQ(profile.uuid, FakeBluez::kSerialPortUuid);
    EXPECT_EQ(profile.role, "client");
    EXPECT_FALSE(profile.autoConnect);
    {
        LoopbackClient raw(world.port());
        ASSERT_TRUE(raw.configure(true));
        const auto fromBluetooth = recordsOfStream(raw, samples, relay);
        EXPECT_EQ(fromBluetooth, fromPty);
        // While BlueZ connects the headset the relay is connecting, not failed.
        EXPECT_EQ(relay.stderrCount("Status: headset not connected"), 0u) << relay.stderrText();
        EXPECT_EQ(relay.stderrCount("The connection to the headset failed"), 0u);
        EXPECT_TRUE(bluez.disconnects().empty()) << "released while a client is there";
    }
    EXPECT_TRUE(waitUntil(
        [&] {
            const auto gone = bluez.disconnects();
            return std::find(gone.begin(), gone.end(), kAddress) != gone.end();
        },
        20s, 5ms))
        << relay.stderrText();
}

TEST_F(BluetoothRelay, UnpluggedRefusedDisconnectedOrRestartedHeadsetIsRetriedAndFlowsAgain) {
    bluez.addDevice(headset());
    // Long enough (15 s) that only the test's own steps end a flow.
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < 3; ++i) {
        const auto once = fixtureStream("clean-blinks.bin");
        bytes.insert(bytes.end(), once.begin(), once.end());
    }
    bluez.setStream(kAddress, bytes);
    bluez.refuseConnect(kAddress, "org.bluez.Error.Failed", "br-connection-page-timeout");
    auto& relay = world.startRelay();
    waitForProfile();

    LoopbackClient raw(world.port());
    ASSERT_TRUE(raw.configure(true));
    // Refused: a failed attempt with BlueZ's words, tried again.
    ASSERT_TRUE(relay.waitForStderr("org.bluez.Error.Failed: br-connection-page-timeout", 20s))
        << relay.stderrText();
    ASSERT_TRUE(waitUntil([&] { return bluez.connectCalls() >= 2; }, 20s, 5ms))
        << relay.stderrText();
    EXPECT_GE(relay.stderrCount("Status: headset not connected"), 1u) << relay.stderrText();
    bluez.refuseConnect(kAddress, "");
    ASSERT_TRUE(raw.readUntil([](const std::string& b) { return rawSampleCount(b) > 100; }, 20s))
        << relay.stderrText();

    // Switched off: the link-lost record, then the retry brings readings back.
    bluez.unplug(kAddress);
    ASSERT_TRUE(raw.readUntil(
        [](const std::string& b) { return b.find(kLinkLostRecord) != std::string::npos; }, 20s))
        << relay.stderrText();
    const std::size_t lostAt = raw.received().find(kLinkLostRecord);
    ASSERT_TRUE(raw.readUntil(
        [lostAt](const std::string& b) { return rawSampleCount(b.substr(lostAt)) > 100; }, 20s))
        << relay.stderrText();

    // Disconnected in the desktop's settings (BlueZ asks the profile to let go): the same.
    const std::size_t flowing = raw.received().size();
    bluez.requestDisconnection(kAddress);
    ASSERT_TRUE(raw.readUntil(
        [flowing](const std::string& b) {
            return b.find(kLinkLostRecord, flowing) != std::string::npos;
        },
        20s))
        << relay.stderrText();
    const std::size_t releasedAt = raw.received().find(kLinkLostRecord, flowing);
    ASSERT_TRUE(raw.readUntil(
        [releasedAt](const std::string& b) { return rawSampleCount(b.substr(releasedAt)) > 100; },
        20s))
        << relay.stderrText();

    // Removed from BlueZ (unpaired): lost; paired again: it flows once more.
    bluez.removeDevice(kAddress);
    const std::size_t before = raw.received().size();
    ASSERT_TRUE(raw.readUntil(
        [before](const std::string& b) {
            return b.find(kLinkLostRecord, before) != std::string::npos;
        },
        20s))
        << relay.stderrText();
    const std::size_t removedAt = raw.received().find(kLinkLostRecord, before);
    bluez.addDevice(headset());
    bluez.setStream(kAddress, bytes);
    ASSERT_TRUE(raw.readUntil(
        [removedAt](const std::string& b) { return rawSampleCount(b.substr(removedAt)) > 100; },
        20s))
        << relay.stderrText();

    // BlueZ restarted: the headset goes with it, the profile is registered again and the
    // headset, back, flows once more.
    const std::size_t beforeRestart = raw.received().size();
    bluez.restart();
    bluez.setStream(kAddress, bytes);
    ASSERT_TRUE(raw.readUntil(
        [beforeRestart](const std::string& b) {
            return b.find(kLinkLostRecord, beforeRestart) != std::string::npos;
        },
        20s))
        << relay.stderrText();
    const std::size_t restartedAt = raw.received().find(kLinkLostRecord, beforeRestart);
    EXPECT_TRUE(raw.readUntil(
        [restartedAt](const std::string& b) { return rawSampleCount(b.substr(restartedAt)) > 100; },
        20s))
        << relay.stderrText();
    EXPECT_EQ(bluez.registrations(), 2) << relay.stderrText();
    EXPECT_FALSE(raw.closedByPeer());
}

TEST_F(BluetoothRelay, HeadsetsAreListedWithTheirAddressesAndOneNamedByAddressIsPinned) {
    bluez.addDevice(headset());
    // Called something no rule connects: only its address names it.
    FakeBluez::Device other;
    other.address = "AA:BB:CC:DD:EE:0F";
    other.alias = "Desk headset";
    bluez.addDevice(other);
    const std::string named = "LumoPulseMobile-2=bluetooth:aa:bb:cc:dd:ee:0f";

    auto list = world.launchRelay({"--device", named, "--list-ports"});
    ASSERT_EQ(list->waitExit(20s), std::optional<int>(0)) << list->stderrText();
    const std::string listed = list->stdoutText();
    EXPECT_NE(listed.find("tty.LumoPulseMobile  bluetooth:00:11:22:33:44:55  headset"),
              std::string::npos)
        << listed;
    EXPECT_NE(listed.find("tty.LumoPulseMobile-2  bluetooth:AA:BB:CC:DD:EE:0F (--device)"),
              std::string::npos)
        << listed;
    EXPECT_EQ(listed.find("Desk headset"), std::string::npos) << listed;

    // Pinned by its name, the headset named by address is the one opened.
    bluez.setStream(kAddress, fixtureStream("mixed.bin"));
    bluez.setStream(other.address, fixtureStream("clean-blinks.bin"));
    auto& relay = world.startRelay({"--device", named, "--headset", "LumoPulseMobile-2"});
    // The listing's profile went with it; the relay's is the one left.
    ASSERT_TRUE(waitUntil(
        [&] { return bluez.registrations() == 2 && bluez.profiles().size() == 1; }, 20s, 5ms))
        << relay.stderrText();
    LoopbackClient raw(world.port());
    ASSERT_TRUE(raw.configure(true));
    EXPECT_TRUE(raw.readUntil([](const std::string& b) { return rawSampleCount(b) > 100; }, 20s))
        << relay.stderrText();
    EXPECT_EQ(bluez.connectCalls(), 1) << relay.stderrText();
    EXPECT_NE(relay.stderrText().find("--Serial port LumoPulseMobile-2 was opened"),
              std::string::npos)
        << relay.stderrText();
}

TEST_F(BluetoothRelay, DeviceNodesComeFirstAndTheRememberedHeadsetBeforeThem) {
    bluez.addDevice(headset());
    bluez.setStream(kAddress, fixtureStream("mixed.bin"));
    world.startSim({"--name", "LumoPulseMobile-1", "--counting"});
    {
        auto relay = world.launchRelay();
        const auto port = TestWorld::waitForPort(*relay);
        ASSERT_NE(port, 0) << relay->stderrText();
        waitForProfile();
        LoopbackClient raw(port);
        ASSERT_TRUE(raw.configure(true));
        ASSERT_TRUE(relay->waitForStderr("--Serial port LumoPulseMobile-1 was opened", 20s))
            << relay->stderrText();
        EXPECT_EQ(bluez.connectCalls(), 0) << relay->stderrText();
        relay->signal(SIGTERM);
        ASSERT_EQ(relay->waitExit(10s), std::optional<int>(0)) << relay->stderrText();
    }
    // The headset used last is tried first, though its connect takes a while.
    world.setDefaultsString("defaultSerialPort", "LumoPulseMobile");
    auto relay = world.launchRelay();
    const auto port = TestWorld::waitForPort(*relay);
    ASSERT_NE(port, 0) << relay->stderrText();
    LoopbackClient raw(port);
    ASSERT_TRUE(raw.configure(true));
    ASSERT_TRUE(relay->waitForStderr("--Serial port LumoPulseMobile was opened", 20s))
        << relay->stderrText();
    EXPECT_EQ(relay->stderrCount("--Serial port LumoPulseMobile-1 was opened"), 0u)
        << relay->stderrText();
}

} // namespace
} // namespace relay::e2e
