// Bluetooth headsets through BlueZ on the system bus: a stand-in BlueZ on a private bus daemon,
// the component on a loop of the test's own.

#include "bluetooth/BluetoothHeadsets.h"

#include "relayworld/Wait.h"
#include "support/FakeBluez.h"
#include "support/LogCapture.h"
#include "support/PrivateBus.h"
#include "support/ScopedEnv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <thread>
#include <unistd.h>

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using test::FakeBluez;

bool eventually(const std::function<bool()>& condition) {
    return relayworld::waitUntil(condition, 20s, 5ms);
}

// Reads until `count` bytes came or the stream ended; an empty optional at the deadline.
std::optional<std::vector<std::uint8_t>> readBytes(int fd, std::size_t count) {
    std::vector<std::uint8_t> bytes;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (bytes.size() < count) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) {
            continue;
        }
        std::uint8_t buffer[4096];
        const auto n = ::read(fd, buffer, std::min(sizeof buffer, count - bytes.size()));
        if (n <= 0) {
            break; // the end of the stream
        }
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
}

std::vector<std::uint8_t> fixture(const std::string& name) {
    std::ifstream in(std::string(VANTREL_FIXTURE_DIR) + "/streams/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

FakeBluez::Device headset(const std::string& address, const std::string& alias) {
    return FakeBluez::Device{address, alias, alias};
}

const std::string kAddress = "00:11:22:33:44:01";

struct Opened {
    UniqueFd socket;
    BluetoothError error;
};

// The stand-in and the component on a private bus; the component lives on the loop and says
// what it saw as "+name address" and "-name address".
class BluetoothHeadsetsTest : public ::testing::Test {
protected:
    ~BluetoothHeadsetsTest() override { stopFollowing(); }

    void startFollowing() {
        onLoop([this] {
            headsets_ = std::make_unique<BluetoothHeadsets>(
                BluetoothHeadsets::Callbacks{
                    [this](const BluetoothHeadset& h) { say("+" + h.name + " " + h.address); },
                    [this](const BluetoothHeadset& h) { say("-" + h.name + " " + h.address); },
                    [this](const BluetoothHeadset& h) { say("release " + h.address); },
                    {}},
                loop_);
        });
    }

    // BlueZ with one paired headset, and the component following it with its profile
    // registered.
    FakeBluez& startWithHeadset() {
        bluez_.emplace(bus_.address());
        bluez_->addDevice(headset(kAddress, "LumoPulse"));
        startFollowing();
        EXPECT_TRUE(sawEvents(1));
        EXPECT_TRUE(eventually([&] { return bluez_->profiles().size() == 1; }));
        return *bluez_;
    }

    void stopFollowing() {
        onLoop([this] { headsets_.reset(); });
    }

    void onLoop(std::function<void()> task) {
        std::promise<void> done;
        loop_.post([&] {
            task();
            done.set_value();
        });
        done.get_future().get();
    }

    std::vector<BluetoothHeadset> listed() {
        std::vector<BluetoothHeadset> result;
        onLoop([&] { result = headsets_->headsets(); });
        return result;
    }

    Opened open(const std::string& address) {
        auto result = std::make_shared<std::promise<Opened>>();
        onLoop([&] {
            headsets_->open(address, [result](UniqueFd socket, const BluetoothError& error) {
                result->set_value(Opened{std::move(socket), error});
            });
        });
        auto future = result->get_future();
        EXPECT_EQ(future.wait_for(60s), std::future_status::ready);
        return future.get();
    }

    void say(const std::string& event) {
        std::lock_guard guard(mutex_);
        events_.push_back(event);
    }

    std::vector<std::string> events() {
        std::lock_guard guard(mutex_);
        return events_;
    }

    bool sawEvents(std::size_t count) {
        return eventually([&] { return events().size() >= count; });
    }

    test::PrivateBus bus_;
    test::ScopedEnv systemBus_{"DBUS_SYSTEM_BUS_ADDRESS", bus_.address()};
    EventLoop loop_;
    [[maybe_unused]] bool started_ = !loop_.start();
    std::unique_ptr<BluetoothHeadsets> headsets_;
    std::optional<FakeBluez> bluez_; ///< made by startWithHeadset()
    std::mutex mutex_;
    std::vector<std::string> events_;
};

// A paired device with the serial port profile and a name the relay connects is a headset,
// named by its alias (else its name); the others are not. The profile is registered as BlueZ
// expects of a client that connects only when asked.
TEST_F(BluetoothHeadsetsTest, FindsPairedHeadsetsWithTheSerialProfileAndRegistersTheProfile) {
    FakeBluez bluez(bus_.address());
    auto unpaired = headset("00:11:22:33:44:04", "LumoPulse");
    unpaired.paired = false;
    auto audioOnly = headset("00:11:22:33:44:05", "LumoPulse");
    audioOnly.uuids = {"0000110b-0000-1000-8000-00805f9b34fb"};
    auto nameOnly = FakeBluez::Device{"00:11:22:33:44:03", "", "LumoPulseMobile"};
    auto upperCaseUuid = headset("00:11:22:33:44:07", "LumoPulseMobile");
    upperCaseUuid.uuids = {"0000110b-0000-1000-8000-00805f9b34fb",
                           "00001101-0000-1000-8000-00805F9B34FB"};
    for (const auto& device :
         {headset("00:11:22:33:44:01", "LumoPulse"),
          headset("00:11:22:33:44:02", "LumoPulseMobile-2"), nameOnly, unpaired, audioOnly,
          headset("00:11:22:33:44:06", "LumoPulse Keyboard"),
          headset("00:11:22:33:44:08", "Speaker"), upperCaseUuid}) {
        bluez.addDevice(device);
    }
    startFollowing();
    ASSERT_TRUE(sawEvents(4)) << ::testing::PrintToString(events());
    EXPECT_EQ(
        listed(),
        (std::vector<BluetoothHeadset>{
            {"00:11:22:33:44:01", "LumoPulse", FakeBluez::pathOf("00:11:22:33:44:01")},
            {"00:11:22:33:44:02", "LumoPulseMobile-2", FakeBluez::pathOf("00:11:22:33:44:02")},
            {"00:11:22:33:44:03", "LumoPulseMobile", FakeBluez::pathOf("00:11:22:33:44:03")},
            {"00:11:22:33:44:07", "LumoPulseMobile", FakeBluez::pathOf("00:11:22:33:44:07")}}));

    ASSERT_TRUE(eventually([&] { return bluez.profiles().size() == 1; }));
    const auto profile = bluez.profiles().front();
    EXPECT_EQ(profile.path, BluetoothHeadsets::kProfilePath);
    EXPECT_EQ(profile.uuid, BluetoothHeadsets::kSerialPortUuid);
    EXPECT_EQ(profile.role, "client");
    EXPECT_FALSE(profile.autoConnect);
}

// A headset comes and goes with the device, its pairing, its profile and its name.
TEST_F(BluetoothHeadsetsTest, AppearsAndDisappearsWithTheDevice) {
    FakeBluez bluez(bus_.address());
    startFollowing();
    ASSERT_TRUE(eventually([&] { return bluez.profiles().size() == 1; }));
    auto device = headset("00:11:22:33:44:01", "LumoPulse");

    const std::vector<std::function<void()>> steps = {
        [&] { bluez.addDevice(device); },
        [&] {
            device.paired = false;
            bluez.updateDevice(device);
        },
        [&] {
            device.paired = true;
            bluez.updateDevice(device);
        },
        [&] {
            device.alias = "LumoPulseMobile";
            bluez.updateDevice(device);
        },
        [&] {
            device.uuids = {};
            bluez.updateDevice(device);
        },
        [&] {
            device.uuids = {FakeBluez::kSerialPortUuid};
            bluez.updateDevice(device);
        },
        [&] { bluez.removeDevice(device.address); },
        [&] { bluez.addDevice(device); },
    };
    const std::vector<std::vector<std::string>> expected = {
        {"+LumoPulse 00:11:22:33:44:01"},
        {"-LumoPulse 00:11:22:33:44:01"},
        {"+LumoPulse 00:11:22:33:44:01"},
        {"-LumoPulse 00:11:22:33:44:01", "+LumoPulseMobile 00:11:22:33:44:01"},
        {"-LumoPulseMobile 00:11:22:33:44:01"},
        {"+LumoPulseMobile 00:11:22:33:44:01"},
        {"-LumoPulseMobile 00:11:22:33:44:01"},
        {"+LumoPulseMobile 00:11:22:33:44:01"},
    };
    std::vector<std::string> all;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        steps[i]();
        all.insert(all.end(), expected[i].begin(), expected[i].end());
        ASSERT_TRUE(sawEvents(all.size())) << "step " << i;
        EXPECT_EQ(events(), all) << "step " << i;
    }
}

// The socket that NewConnection brings carries the headset's bytes as sent; the end of the
// device's stream is an end of file; closing asks BlueZ to disconnect the profile.
TEST_F(BluetoothHeadsetsTest, OpenHandsOverTheStreamAndCloseDisconnectsTheProfile) {
    auto& bluez = startWithHeadset();
    const auto& address = kAddress;
    const auto bytes = fixture("mixed.bin");
    ASSERT_GT(bytes.size(), 6000u);
    bluez.setStream(address, bytes);

    auto first = open(address);
    ASSERT_FALSE(first.error) << first.error.name << ": " << first.error.message;
    ASSERT_TRUE(first.socket);
    // A second of the line, byte for byte.
    const auto head = readBytes(first.socket.get(), 5760);
    ASSERT_TRUE(head);
    EXPECT_EQ(*head, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 5760));
    bluez.unplug(address);
    // More than the device has left to send: only the end of the stream ends the read.
    const auto rest = readBytes(first.socket.get(), bytes.size());
    ASSERT_TRUE(rest) << "the stream did not end at the unplugging";
    EXPECT_TRUE(std::equal(rest->begin(), rest->end(), bytes.begin() + 5760));
    EXPECT_TRUE(bluez.disconnects().empty());

    auto second = open(address);
    ASSERT_TRUE(second.socket) << second.error.name << ": " << second.error.message;
    ASSERT_TRUE(readBytes(second.socket.get(), 100));
    const int reading = second.socket.get();
    onLoop([&] { headsets_->close(address, std::move(second.socket)); });
    EXPECT_EQ(::fcntl(reading, F_GETFD), -1) << "the socket stays open";
    ASSERT_TRUE(eventually([&] { return bluez.disconnects().size() == 1; }));
    EXPECT_EQ(bluez.disconnects(), std::vector<std::string>{address});
    EXPECT_EQ(bluez.connectCalls(), 2);
}

// BlueZ's refusal reaches the caller with its name and message, and the next open after the
// cause is gone succeeds; an address that is no headset is refused without asking BlueZ.
TEST_F(BluetoothHeadsetsTest, RefusedOpenGivesBlueZsErrorAndALaterOpenSucceeds) {
    auto& bluez = startWithHeadset();
    const auto& address = kAddress;
    bluez.addDevice(headset("00:11:22:33:44:08", "Speaker"));

    for (const auto& [name, message] : std::vector<std::pair<std::string, std::string>>{
             {"org.bluez.Error.Failed", "br-connection-page-timeout"},
             {"org.bluez.Error.NotAvailable", "Operation currently not available"}}) {
        bluez.refuseConnect(address, name, message);
        const auto refused = open(address);
        EXPECT_FALSE(refused.socket);
        EXPECT_EQ(refused.error.name, name);
        EXPECT_EQ(refused.error.message, message);
    }
    EXPECT_EQ(bluez.connectCalls(), 2);

    const auto unknown = open("00:11:22:33:44:08");
    EXPECT_FALSE(unknown.socket);
    EXPECT_EQ(unknown.error.name, "org.freedesktop.DBus.Error.UnknownObject");
    EXPECT_EQ(bluez.connectCalls(), 2);

    bluez.refuseConnect(address, "");
    EXPECT_TRUE(open(address).socket);
}

// Only BlueZ hands the relay a stream: another program on the bus that calls the profile is
// refused.
TEST_F(BluetoothHeadsetsTest, NewConnectionFromAnotherProgramIsRefused) {
    auto& bluez = startWithHeadset();
    const auto& address = kAddress;
    const auto relay = bluez.profiles().front().owner;

    sd_bus* raw = nullptr;
    ASSERT_GE(sd_bus_open_system(&raw), 0);
    std::unique_ptr<sd_bus, decltype(&sd_bus_flush_close_unref)> impostor(
        raw, &sd_bus_flush_close_unref);
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    const UniqueFd near(ends[0]);
    const UniqueFd far(ends[1]);
    sd_bus_error error{};
    const int r = sd_bus_call_method(impostor.get(), relay.c_str(),
                                     std::string(BluetoothHeadsets::kProfilePath).c_str(),
                                     "org.bluez.Profile1", "NewConnection", &error, nullptr,
                                     "oha{sv}", FakeBluez::pathOf(address).c_str(), near.get(), 0);
    EXPECT_LT(r, 0);
    EXPECT_STREQ(error.name, "org.freedesktop.DBus.Error.AccessDenied");
    sd_bus_error_free(&error);
    EXPECT_TRUE(open(address).socket);
}

// BlueZ asking for the stream back reaches the caller.
TEST_F(BluetoothHeadsetsTest, BlueZsRequestToDisconnectReachesTheCaller) {
    auto& bluez = startWithHeadset();
    const auto& address = kAddress;
    ASSERT_TRUE(open(address).socket);
    bluez.requestDisconnection(address);
    ASSERT_TRUE(sawEvents(2));
    EXPECT_EQ(events().back(), "release " + address);
}

// A restarted BlueZ forgets the profile: it is registered again, the headsets go with the old
// BlueZ and come with the new one, and opens work again.
TEST_F(BluetoothHeadsetsTest, RestartedBlueZGetsTheProfileAgain) {
    test::LogCapture logs;
    auto& bluez = startWithHeadset();
    const auto& address = kAddress;

    bluez.restart();
    ASSERT_TRUE(eventually([&] { return bluez.profiles().size() == 1; }));
    EXPECT_EQ(bluez.registrations(), 2);
    ASSERT_TRUE(sawEvents(3));
    EXPECT_EQ(events(), (std::vector<std::string>{"+LumoPulse " + address, "-LumoPulse " + address,
                                                  "+LumoPulse " + address}));
    EXPECT_EQ(logs.count("BlueZ left the system bus: Bluetooth headsets are looked for again "
                         "once it is back"),
              1u);
    EXPECT_TRUE(open(address).socket);
}

// Without a system bus, or without BlueZ on it, one line says so and nothing else is said;
// BlueZ that starts later is followed.
TEST_F(BluetoothHeadsetsTest, NoBusOrNoBlueZIsOneLogLine) {
    {
        test::LogCapture logs;
        test::ScopedEnv noBus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus");
        startFollowing();
        onLoop([] {}); // whatever the start queued has run
        ASSERT_EQ(logs.lines().size(), 1u) << ::testing::PrintToString(logs.lines());
        EXPECT_TRUE(logs.contains("No system bus ("));
        EXPECT_TRUE(logs.contains("): Bluetooth headsets are not looked for"));
        EXPECT_TRUE(listed().empty());
        stopFollowing();
    }

    test::LogCapture logs;
    startFollowing();
    ASSERT_TRUE(eventually([&] { return logs.contains("No BlueZ on the system bus ("); }));
    FakeBluez bluez(bus_.address());
    const auto address = std::string("00:11:22:33:44:01");
    bluez.addDevice(headset(address, "LumoPulse"));
    ASSERT_TRUE(eventually([&] { return bluez.profiles().size() == 1; }));
    ASSERT_TRUE(sawEvents(1));
    onLoop([] {});
    std::vector<std::string> said;
    for (const auto& line : logs.lines()) {
        if (line.find("serial port profile is registered") == std::string::npos) {
            said.push_back(line);
        }
    }
    ASSERT_EQ(said.size(), 1u) << ::testing::PrintToString(said);
    EXPECT_NE(said.front().find("): Bluetooth headsets are looked for once it starts"),
              std::string::npos);
}

} // namespace
} // namespace vantrel
