#include "RecordingDelegate.h"

#include "platform/RunLoop.h"
#include "relayworld/TempDir.h"
#include "serial/SerialPortManager.h"
#include "support/Pty.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <set>
#include <thread>

namespace vantrel::test {
namespace {

using namespace std::chrono_literals;

// Everything the manager told its observer, in order, and on which thread.
struct ObserverLog {
    SerialPortManager::Observer observer() {
        SerialPortManager::Observer o;
        o.connected = [this](const SerialPortList& ports) { record("connected", ports); };
        o.disconnected = [this](const SerialPortList& ports) { record("disconnected", ports); };
        return o;
    }
    void record(const std::string& what, const SerialPortList& ports) {
        (what == "connected" ? connectedPorts : disconnectedPorts).push_back(ports);
        std::string line = what;
        for (const auto& port : ports) {
            line += " " + port->name();
        }
        calls.push_back(line);
        threads.push_back(std::this_thread::get_id());
        if (onCall) {
            onCall();
        }
    }

    std::vector<SerialPortList> connectedPorts;    ///< one list per call
    std::vector<SerialPortList> disconnectedPorts; ///< one list per call
    std::vector<std::string> calls;                ///< "connected A B", "disconnected A", ...
    std::vector<std::thread::id> threads;          ///< where each call ran
    std::function<void()> onCall;                  ///< run at each call, after it is kept
};

std::vector<std::string> names(const SerialPortList& ports) {
    std::vector<std::string> out;
    for (const auto& p : ports) {
        out.push_back(p->name());
    }
    return out;
}

// The end of file of a device that left may give read results before its removal or between
// the removal and the close: what matters is the order of the port's own notices.
std::vector<std::string> withoutReads(const std::vector<std::string>& kinds) {
    std::vector<std::string> out;
    std::copy_if(kinds.begin(), kinds.end(), std::back_inserter(out),
                 [](const auto& k) { return k != "end of file" && k != "read error"; });
    return out;
}

// A delegate that runs `atRemoval` when it hears of the removal.
struct RemovalWatcher : RecordingDelegate {
    void serialPortWasRemovedFromSystem(SerialPort& port) override {
        atRemoval();
        RecordingDelegate::serialPortWasRemovedFromSystem(port);
    }
    std::function<void()> atRemoval = [] {};
};

class ManagerTest : public ::testing::Test {
protected:
    // The options of a manager of the test's directory, handling changes on the main queue.
    SerialPortManager::Options options() const {
        SerialPortManager::Options o;
        o.deviceDirectory = dir.path();
        return o;
    }
    // A manager that tells `notes` of what changes.
    std::unique_ptr<SerialPortManager> makeManager(SerialPortManager::Options o) {
        auto manager = std::make_unique<SerialPortManager>(std::move(o));
        manager->setObserver(notes.observer());
        return manager;
    }
    std::unique_ptr<SerialPortManager> makeManager() { return makeManager(options()); }
    bool runUntil(const std::function<bool()>& done) {
        return RunLoop::main().runUntil(done, 3000ms);
    }
    // Gives `port` the delegate and opens it; the port is closed and let go at the end.
    void openWith(const std::shared_ptr<SerialPort>& port, RecordingDelegate& delegate) {
        port->setDelegate(&delegate);
        port->open();
        ASSERT_TRUE(delegate.waitFor("opened")) << port->name();
        attached.push_back(port);
    }
    void TearDown() override {
        for (const auto& port : attached) {
            port->close();
            port->setDelegate(nullptr);
        }
        // Notices still queued for the delegates run before the delegates go.
        RunLoop::main().runFor(20ms);
    }

    relayworld::TempDir dir;
    ObserverLog notes;
    RemovalWatcher delegateA;
    RecordingDelegate delegateB;
    std::vector<std::shared_ptr<SerialPort>> attached;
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
    auto absent = options();
    absent.deviceDirectory = dir.path() / "absent";
    auto manager = makeManager(absent);
    EXPECT_FALSE(manager->isWatching());
    EXPECT_TRUE(manager->availablePorts().empty());
    manager->systemWillSleep();
    manager->systemDidWake();
    manager->applicationWillTerminate();
    EXPECT_TRUE(notes.calls.empty());
}

TEST_F(ManagerTest, APluggedDeviceIsAppendedOnceAndAnnounced) {
    PtyDevice first(dir.path(), "LumoPulse-1");
    auto manager = makeManager();
    ASSERT_EQ(manager->countOfAvailablePorts(), 1U);

    PtyDevice second(dir.path(), "Quorvel-2");
    ASSERT_TRUE(runUntil([&] { return notes.connectedPorts.size() == 1; }));
    EXPECT_EQ(names(notes.connectedPorts[0]), (std::vector<std::string>{"Quorvel-2"}));
    EXPECT_EQ(notes.threads[0], std::this_thread::get_id()) << "told on the notice queue";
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

// The one observer hears of appearing and leaving devices in the order they came, each
// told with exactly its ports; one that was replaced hears nothing more.
TEST_F(ManagerTest, TheObserverHearsEachChangeInOrderUntilReplaced) {
    auto manager = makeManager();
    {
        PtyDevice a(dir.path(), "LumoPulse-A");
        ASSERT_TRUE(runUntil([&] { return notes.calls.size() == 1; }));
        PtyDevice b(dir.path(), "Sorrel-B");
        ASSERT_TRUE(runUntil([&] { return notes.calls.size() == 2; }));
        a.unplug();
        ASSERT_TRUE(runUntil([&] { return notes.calls.size() == 3; }));
    }
    ASSERT_TRUE(runUntil([&] { return notes.calls.size() == 4; }));
    EXPECT_EQ(notes.calls,
              (std::vector<std::string>{"connected LumoPulse-A", "connected Sorrel-B",
                                        "disconnected LumoPulse-A", "disconnected Sorrel-B"}));

    ObserverLog later;
    manager->setObserver(later.observer());
    PtyDevice c(dir.path(), "Kerrow-C");
    ASSERT_TRUE(runUntil([&] { return later.calls.size() == 1; }));
    EXPECT_EQ(later.calls, (std::vector<std::string>{"connected Kerrow-C"}));
    EXPECT_EQ(notes.calls.size(), 4U) << "the replaced observer heard of a change";
    manager->setObserver({});
    manager->serialPortsWerePublished(matchingDevices(dir.path()));
    EXPECT_EQ(later.calls.size(), 1U);
}

TEST_F(ManagerTest, AnUnpluggedOpenDeviceIsUnlistedRemovedClosedThenAnnounced) {
    PtyDevice device(dir.path(), "LumoPulse-Gone");
    PtyDevice stays(dir.path(), "LumoPulse-Stays");
    auto manager = makeManager();
    const auto port = manager->objectInAvailablePortsAtIndex(0);
    ASSERT_EQ(port->name(), "LumoPulse-Gone");
    RemovalWatcher& watcher = delegateA;
    openWith(port, watcher);
    // The list the port's user finds when told (it may look for another headset then), and
    // the port's notices when the observer hears of it.
    std::vector<std::string> listedAtRemoval;
    watcher.atRemoval = [&] { listedAtRemoval = names(manager->availablePorts()); };
    std::vector<std::string> kindsWhenTold;
    notes.onCall = [&] { kindsWhenTold = withoutReads(watcher.kinds()); };

    device.unplug();
    ASSERT_TRUE(runUntil([&] { return !notes.disconnectedPorts.empty(); }));
    EXPECT_FALSE(port->isOpen());
    EXPECT_EQ(listedAtRemoval, (std::vector<std::string>{"LumoPulse-Stays"}));
    EXPECT_EQ(kindsWhenTold, (std::vector<std::string>{"opened", "removed", "closed"}));
    RunLoop::main().runFor(50ms);
    // No error is reported for a device that left, and nothing comes after the close.
    EXPECT_EQ(withoutReads(watcher.kinds()),
              (std::vector<std::string>{"opened", "removed", "closed"}));
    ASSERT_EQ(notes.disconnectedPorts.size(), 1U);
    ASSERT_EQ(notes.disconnectedPorts[0].size(), 1U);
    EXPECT_EQ(notes.disconnectedPorts[0][0], port);
    EXPECT_EQ(names(manager->availablePorts()), (std::vector<std::string>{"LumoPulse-Stays"}));
}

TEST_F(ManagerTest, SleepClosesOnlyOpenPortsAndWakeReopensThem) {
    PtyDevice openOne(dir.path(), "LumoPulse-Open");
    PtyDevice closedOne(dir.path(), "LumoPulse-Shut");
    auto manager = makeManager();
    const auto ports = manager->availablePorts();
    ASSERT_EQ(ports.size(), 2U);
    openWith(ports[0], delegateA);
    ports[1]->setDelegate(&delegateB);
    attached.push_back(ports[1]);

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
}

TEST_F(ManagerTest, TerminationRunsRemovalOnEveryPortAndEmptiesTheList) {
    PtyDevice a(dir.path(), "LumoPulse-A");
    PtyDevice b(dir.path(), "Kerrow-B");
    auto manager = makeManager();
    const auto ports = manager->availablePorts();
    ASSERT_EQ(ports.size(), 2U);
    openWith(ports[0], delegateA);
    openWith(ports[1], delegateB);

    manager->applicationWillTerminate();
    EXPECT_EQ(manager->countOfAvailablePorts(), 0U);
    // The removal and the close run at once, so whatever the caller queues behind the end
    // finds every port closed.
    EXPECT_FALSE(ports[0]->isOpen());
    EXPECT_FALSE(ports[1]->isOpen());
    EXPECT_EQ(delegateA.kinds(), (std::vector<std::string>{"opened", "removed", "closed"}));
    EXPECT_EQ(delegateB.kinds(), (std::vector<std::string>{"opened", "removed", "closed"}));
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
    auto pinned = options();
    pinned.onlyDevice = "LumoPulseMobile-A";
    auto manager = makeManager(pinned);
    EXPECT_TRUE(manager->availablePorts().empty());

    PtyDevice later(dir.path(), "LumoPulseMobile-C");
    PtyDevice own(dir.path(), "LumoPulseMobile-A");
    ASSERT_TRUE(runUntil([&] { return manager->countOfAvailablePorts() == 1; }));
    manager->serialPortsWerePublished(matchingDevices(dir.path()));
    EXPECT_EQ(names(manager->availablePorts()), (std::vector<std::string>{"LumoPulseMobile-A"}));
    for (const auto& announced : notes.connectedPorts) {
        for (const auto& name : names(announced)) {
            EXPECT_EQ(name, "LumoPulseMobile-A");
        }
    }
    manager->systemWillSleep();
    manager->systemDidWake();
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
    auto ownLoop = options();
    ownLoop.loop = &loop;
    auto managed = makeManager(ownLoop);
    SerialPortManager& manager = *managed;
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
