#include "RecordingDelegate.h"

#include "platform/RunLoop.h"
#include "relayworld/TempDir.h"
#include "serial/SerialPortManager.h"
#include "support/Pty.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <optional>
#include <set>

namespace vantrel::test {
namespace {

using namespace std::chrono_literals;

// Keeps the last notification of each of the manager's two names.
struct NotificationLog {
    explicit NotificationLog(NotificationCenter& center)
        : connected(center.subscribe(std::string(SerialPortsWereConnectedNotification),
                                     [this](const Notification& n) { record(n, connectedPorts); })),
          disconnected(
              center.subscribe(std::string(SerialPortsWereDisconnectedNotification),
                               [this](const Notification& n) { record(n, disconnectedPorts); })) {}

    void record(const Notification& n, std::vector<SerialPortList>& into) {
        const auto key = n.name == SerialPortsWereConnectedNotification
                             ? ConnectedSerialPortsKey
                             : DisconnectedSerialPortsKey;
        into.push_back(std::any_cast<SerialPortList>(n.userInfo.at(std::string(key))));
        objects.push_back(n.object);
    }

    std::vector<SerialPortList> connectedPorts;    ///< one list per notification
    std::vector<SerialPortList> disconnectedPorts; ///< one list per notification
    std::vector<const void*> objects;              ///< posters, in order
    NotificationCenter::Subscription connected;
    NotificationCenter::Subscription disconnected;
};

std::vector<std::string> names(const SerialPortList& ports) {
    std::vector<std::string> out;
    for (const auto& p : ports) {
        out.push_back(p->name());
    }
    return out;
}

class ManagerTest : public ::testing::Test {
protected:
    std::unique_ptr<SerialPortManager> makeManager() {
        SerialPortManager::Options options;
        options.deviceDirectory = dir.path();
        options.notificationCenter = &center;
        return std::make_unique<SerialPortManager>(options);
    }
    bool runUntil(const std::function<bool()>& done) {
        return RunLoop::main().runUntil(done, 3000ms);
    }
    // Notices still queued for the delegates run before the delegates go.
    void TearDown() override { RunLoop::main().runFor(20ms); }

    relayworld::TempDir dir;
    NotificationCenter center;
    NotificationLog notes{center};
    RecordingDelegate delegateA;
    RecordingDelegate delegateB;
};

TEST_F(ManagerTest, ListsTheDevicesOfTheDirectory) {
    PtyDevice b(dir.path(), "Sorrel-B");
    PtyDevice a(dir.path(), "LumoPulse-A");
    std::filesystem::create_symlink(a.slavePath(), dir.path() / "cu.LumoPulse-A");
    std::ofstream(dir.path() / "tty.NotADevice") << "plain file";
    std::filesystem::create_symlink(dir.path() / "missing", dir.path() / "tty.Dangling");
    std::filesystem::create_symlink(b.slavePath(), dir.path() / "ttyUSB-not-named");

    auto manager = makeManager();
    EXPECT_TRUE(manager->isWatching());
    const auto ports = manager->availablePorts();
    ASSERT_EQ(names(ports), (std::vector<std::string>{"LumoPulse-A", "Sorrel-B"}));
    EXPECT_EQ(ports[0]->path(), (dir.path() / "cu.LumoPulse-A").string());
    EXPECT_EQ(ports[1]->path(), b.linkPath().string());
    EXPECT_EQ(manager->countOfAvailablePorts(), 2U);
    EXPECT_EQ(manager->objectInAvailablePortsAtIndex(1), ports[1]);
    EXPECT_EQ(manager->objectInAvailablePortsAtIndex(2), nullptr);

    // Either path of a device finds it.
    for (const auto& path : {a.linkPath().string(), (dir.path() / "cu.LumoPulse-A").string()}) {
        const auto device = deviceFromBSDPath(path, dir.path());
        ASSERT_TRUE(device.has_value()) << path;
        EXPECT_EQ(device->name, "LumoPulse-A");
    }
    EXPECT_FALSE(deviceFromBSDPath(a.slavePath(), dir.path()).has_value());
}

TEST_F(ManagerTest, AMissingDirectoryListsNothingAndStillHandlesSleep) {
    SerialPortManager::Options options;
    options.deviceDirectory = dir.path() / "absent";
    options.notificationCenter = &center;
    SerialPortManager manager(options);
    EXPECT_FALSE(manager.isWatching());
    EXPECT_TRUE(manager.availablePorts().empty());
    manager.systemWillSleep();
    manager.systemDidWake();
    manager.applicationWillTerminate();
}

TEST_F(ManagerTest, APluggedDeviceIsAppendedOnceAndAnnounced) {
    PtyDevice first(dir.path(), "LumoPulse-1");
    auto manager = makeManager();
    ASSERT_EQ(manager->countOfAvailablePorts(), 1U);

    PtyDevice second(dir.path(), "Quorvel-2");
    ASSERT_TRUE(runUntil([&] { return notes.connectedPorts.size() == 1; }));
    EXPECT_EQ(names(notes.connectedPorts[0]), (std::vector<std::string>{"Quorvel-2"}));
    EXPECT_EQ(notes.objects[0], manager.get());
    EXPECT_EQ(names(manager->availablePorts()),
              (std::vector<std::string>{"LumoPulse-1", "Quorvel-2"}));
    EXPECT_EQ(notes.connectedPorts[0][0], manager->availablePorts()[1]);

    // The same device published again (a udev rule replacing its link): nothing is appended.
    const auto temporary = dir.path() / "tmp-link";
    std::filesystem::create_symlink(second.slavePath(), temporary);
    std::filesystem::rename(temporary, second.linkPath());
    ASSERT_TRUE(runUntil([&] { return notes.connectedPorts.size() == 2; }));
    EXPECT_TRUE(notes.connectedPorts[1].empty());
    manager->serialPortsWerePublished({*deviceFromBSDPath(first.linkPath().string(), dir.path())});
    EXPECT_EQ(notes.connectedPorts.size(), 3U);
    EXPECT_TRUE(notes.connectedPorts[2].empty());
    EXPECT_EQ(manager->countOfAvailablePorts(), 2U);
    EXPECT_TRUE(notes.disconnectedPorts.empty());
}

TEST_F(ManagerTest, AnUnpluggedOpenDeviceIsRemovedThenClosedThenAnnounced) {
    PtyDevice device(dir.path(), "LumoPulse-Gone");
    PtyDevice stays(dir.path(), "LumoPulse-Stays");
    auto manager = makeManager();
    const auto port = manager->objectInAvailablePortsAtIndex(0);
    ASSERT_EQ(port->name(), "LumoPulse-Gone");
    port->setDelegate(&delegateA);
    port->open();
    ASSERT_TRUE(delegateA.waitFor("opened"));

    device.unplug();
    ASSERT_TRUE(runUntil([&] { return !notes.disconnectedPorts.empty() && !port->isOpen(); }));
    ASSERT_TRUE(delegateA.waitFor("closed"));
    RunLoop::main().runFor(50ms);
    // The end of file may give read results before the removal; what matters is the order of
    // removal and close, and that no error is reported for a device that left.
    std::vector<std::string> tail;
    for (const auto& k : delegateA.kinds()) {
        if (k != "end of file" && k != "read error") {
            tail.push_back(k);
        }
    }
    EXPECT_EQ(tail, (std::vector<std::string>{"opened", "removed", "closed"}));
    ASSERT_EQ(notes.disconnectedPorts.size(), 1U);
    ASSERT_EQ(notes.disconnectedPorts[0].size(), 1U);
    EXPECT_EQ(notes.disconnectedPorts[0][0], port);
    EXPECT_EQ(names(manager->availablePorts()), (std::vector<std::string>{"LumoPulse-Stays"}));
    port->setDelegate(nullptr);
}

TEST_F(ManagerTest, SleepClosesOnlyOpenPortsAndWakeReopensThem) {
    PtyDevice openOne(dir.path(), "LumoPulse-Open");
    PtyDevice closedOne(dir.path(), "LumoPulse-Shut");
    auto manager = makeManager();
    const auto ports = manager->availablePorts();
    ASSERT_EQ(ports.size(), 2U);
    ports[0]->setDelegate(&delegateA);
    ports[1]->setDelegate(&delegateB);
    ports[0]->open();
    ASSERT_TRUE(delegateA.waitFor("opened"));

    manager->systemWillSleep();
    EXPECT_FALSE(ports[0]->isOpen());
    EXPECT_EQ(manager->portsToReopenAfterSleep(), SerialPortList{ports[0]});
    manager->systemDidWake();
    EXPECT_TRUE(ports[0]->isOpen());
    EXPECT_FALSE(ports[1]->isOpen());
    EXPECT_TRUE(manager->portsToReopenAfterSleep().empty());
    ASSERT_TRUE(delegateA.waitFor("opened", 2));
    EXPECT_EQ(delegateA.kinds(), (std::vector<std::string>{"opened", "closed", "opened"}));
    EXPECT_TRUE(delegateB.kinds().empty());

    // A port that cannot open at wake is forgotten all the same.
    manager->systemWillSleep();
    openOne.closeMaster();
    openOne.removeLink();
    std::filesystem::remove(openOne.slavePath()); // fails quietly: /dev/pts is the kernel's
    manager->systemDidWake();
    EXPECT_TRUE(manager->portsToReopenAfterSleep().empty());

    for (const auto& p : ports) {
        p->close();
        p->setDelegate(nullptr);
    }
}

TEST_F(ManagerTest, TerminationRunsRemovalOnEveryPortAndEmptiesTheList) {
    PtyDevice a(dir.path(), "LumoPulse-A");
    PtyDevice b(dir.path(), "Kerrow-B");
    auto manager = makeManager();
    const auto ports = manager->availablePorts();
    ports[0]->setDelegate(&delegateA);
    ports[1]->setDelegate(&delegateB);
    ports[0]->open();
    ports[1]->open();
    ASSERT_TRUE(delegateA.waitFor("opened") && delegateB.waitFor("opened"));

    manager->applicationWillTerminate();
    EXPECT_EQ(manager->countOfAvailablePorts(), 0U);
    ASSERT_TRUE(runUntil([&] { return !ports[0]->isOpen() && !ports[1]->isOpen(); }));
    EXPECT_EQ(delegateA.kinds(), (std::vector<std::string>{"opened", "removed", "closed"}));
    EXPECT_EQ(delegateB.kinds(), (std::vector<std::string>{"opened", "removed", "closed"}));
    for (const auto& p : ports) {
        p->setDelegate(nullptr);
    }
}

TEST_F(ManagerTest, NamedDevicesAppearAsTheirName) {
    PtyDevice raw(dir.path(), "ignored");
    raw.removeLink();
    auto manager = makeManager();
    ASSERT_EQ(manager->countOfAvailablePorts(), 0U);

    struct Case {
        std::string name;
        bool valid;
    };
    const Case cases[] = {{"LumoPulse", true},
                          {"Lumo_Pulse-2.0+x", true},
                          {"", false},
                          {"../evil", false},
                          {"a/b", false},
                          {".hidden", false},
                          {std::string(65, 'x'), false}};
    for (const auto& c : cases) {
        EXPECT_EQ(isValidDeviceName(c.name), c.valid) << c.name;
    }
    EXPECT_TRUE(linkNamedDevice(dir.path(), "../evil", raw.slavePath()));
    EXPECT_TRUE(linkNamedDevice(dir.path(), "Regular", dir.path()));
    ASSERT_FALSE(linkNamedDevice(dir.path(), "LumoPulse", raw.slavePath()));
    ASSERT_TRUE(runUntil([&] { return manager->countOfAvailablePorts() == 1; }));
    EXPECT_EQ(manager->objectInAvailablePortsAtIndex(0)->name(), "LumoPulse");
    // Naming it again replaces the link in one step: no removal is seen.
    ASSERT_FALSE(linkNamedDevice(dir.path(), "LumoPulse", raw.slavePath()));
    ASSERT_TRUE(runUntil([&] { return notes.connectedPorts.size() == 2; }));
    EXPECT_TRUE(notes.disconnectedPorts.empty());
    std::filesystem::remove(dir.path() / "tty.LumoPulse");
    ASSERT_TRUE(runUntil([&] { return manager->countOfAvailablePorts() == 0; }));
}

// A manager kept to one device lists no other, whether it is there at the start, appears later
// or is published by hand: no port of another headset exists to be opened or reopened.
TEST_F(ManagerTest, AManagerKeptToOneDeviceListsNoOther) {
    PtyDevice other(dir.path(), "LumoPulseMobile-B");
    SerialPortManager::Options options;
    options.deviceDirectory = dir.path();
    options.notificationCenter = &center;
    options.onlyDevice = "LumoPulseMobile-A";
    SerialPortManager manager(options);
    EXPECT_TRUE(manager.availablePorts().empty());

    PtyDevice later(dir.path(), "LumoPulseMobile-C");
    PtyDevice own(dir.path(), "LumoPulseMobile-A");
    ASSERT_TRUE(runUntil([&] { return manager.countOfAvailablePorts() == 1; }));
    manager.serialPortsWerePublished(matchingDevices(dir.path()));
    EXPECT_EQ(names(manager.availablePorts()), (std::vector<std::string>{"LumoPulseMobile-A"}));
    for (const auto& announced : notes.connectedPorts) {
        for (const auto& name : names(announced)) {
            EXPECT_EQ(name, "LumoPulseMobile-A");
        }
    }
    manager.systemWillSleep();
    manager.systemDidWake();
}

// The registry answers every question of what is there from one set of rules: the nodes by
// name (with the named devices), the devices that are serial streams, the device entries, and
// the pin over all of them; the manager lists what its registry's devices are, on a loop of its
// own and after stopWatching no longer.
TEST_F(ManagerTest, TheRegistryAndItsManagerSeeOneSetOfDevices) {
    PtyDevice headset(dir.path(), "LumoPulseMobile-A");
    std::ofstream(dir.path() / "tty.Plain").put('x');
    std::ofstream(dir.path() / "cu.Plain").put('x');
    std::ofstream(dir.path() / "ttyS9").put('x');
    const std::vector<SerialDeviceRegistry::NamedDevice> named = {
        {"tty.LumoPulseMobile-Lab", "/dev/ttyUSB7"}, {"ttyS0", "/dev/ttyS0"}};
    const struct {
        std::string pin;
        std::set<std::string> nodes;
        std::vector<std::string> devices;
    } cases[] = {
        {"",
         {"tty.LumoPulseMobile-A", "tty.Plain", "tty.LumoPulseMobile-Lab"},
         {"LumoPulseMobile-A"}},
        {"Plain", {"tty.Plain"}, {}},
        {"LumoPulseMobile-Lab", {"tty.LumoPulseMobile-Lab"}, {}},
        {"LumoPulseMobile-A", {"tty.LumoPulseMobile-A"}, {"LumoPulseMobile-A"}},
    };
    for (const auto& c : cases) {
        const SerialDeviceRegistry registry(dir.path(), named, c.pin);
        std::set<std::string> nodes;
        for (const auto& node : registry.nodes()) {
            nodes.insert(node.name);
        }
        EXPECT_EQ(nodes, c.nodes) << c.pin;
        std::vector<std::string> devices;
        for (const auto& device : registry.devices()) {
            devices.push_back(device.name);
        }
        EXPECT_EQ(devices, c.devices) << c.pin;
    }
    std::error_code error;
    std::set<std::string> entries;
    for (const auto& entry : deviceEntries(dir.path(), error)) {
        entries.insert(entry.filename().string());
    }
    EXPECT_FALSE(error);
    EXPECT_EQ(entries, (std::set<std::string>{"tty.LumoPulseMobile-A", "tty.Plain", "cu.Plain"}));
    deviceEntries(dir.path() / "absent", error);
    EXPECT_TRUE(error);

    EventLoop loop;
    ASSERT_FALSE(loop.start());
    SerialPortManager::Options options;
    options.deviceDirectory = dir.path();
    options.notificationCenter = &center;
    options.loop = &loop;
    SerialPortManager manager(options);
    EXPECT_EQ(names(manager.availablePorts()), (std::vector<std::string>{"LumoPulseMobile-A"}));
    PtyDevice later(dir.path(), "LumoPulseMobile-B");
    ASSERT_TRUE(runUntil([&] { return manager.countOfAvailablePorts() == 2; }));
    manager.stopWatching();
    PtyDevice unseen(dir.path(), "LumoPulseMobile-C");
    // A watch still going would have read the new node by the time the loop runs this, and
    // handed it to the main queue.
    std::promise<void> drained;
    loop.post([&] { drained.set_value(); });
    drained.get_future().wait();
    RunLoop::main().drain();
    EXPECT_EQ(manager.countOfAvailablePorts(), 2U);
}

TEST(SharedManagerTest, OneManagerPerProcess) {
    relayworld::TempDir dir;
    SerialPortManager::Options options;
    options.deviceDirectory = dir.path();
    EXPECT_TRUE(SerialPortManager::configureSharedSerialPortManager(options));
    auto& first = SerialPortManager::sharedSerialPortManager();
    EXPECT_EQ(&first, &SerialPortManager::sharedSerialPortManager());
    EXPECT_EQ(first.deviceDirectory(), dir.path());
    EXPECT_FALSE(SerialPortManager::configureSharedSerialPortManager(options));
}

} // namespace
} // namespace vantrel::test
