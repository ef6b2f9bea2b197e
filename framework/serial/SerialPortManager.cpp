/*
 * Keeps the list of serial ports in step with two sources, the device directory watched through
 * inotify and the headsets BlueZ reports, and tells an observer which ports came and went. Changes
 * heard on the event loop are posted to the notice queue, where they reach the list, the ports and
 * the observer. A directory change is settled by comparing the registry's devices with the list; a
 * headset's coming or going is applied directly. mutex_ guards the list, the ports to reopen and
 * the observer. Posted work checks alive_ before it touches the manager. The shared manager takes
 * its options at its first use.
 */
#include "serial/SerialPortManager.h"

#include "bluetooth/BluetoothHeadsets.h"
#include "platform/Log.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <sys/inotify.h>
#include <unistd.h>

namespace vantrel {
namespace {

/// How often the watcher looks for a device directory that was removed or moved away.
constexpr std::chrono::milliseconds kDirectoryLookAgain(1000);

// The options wait here until the shared manager is made. The mutex covers both fields, so a
// configure call on another thread either gets its options in before the construction or finds
// created set.
struct SharedManager {
    std::mutex mutex;
    SerialPortManager::Options options;
    bool created = false;
};

SharedManager& sharedManager() {
    static SharedManager shared;
    return shared;
}

// Ports are compared by value through their ==, not by pointer, so two objects for the same port
// count as one.
bool contains(const SerialPortList& ports, const SerialPort& port) {
    return std::any_of(ports.begin(), ports.end(), [&](const auto& p) { return *p == port; });
}

SerialDevice deviceOf(const BluetoothHeadset& headset) {
    return bluetoothDevice(headset.name, headset.address);
}

} // namespace

// BlueZ as the manager follows it. The headsets object belongs to the loop: made, used and
// destroyed there.
struct SerialPortManager::Bluetooth {
    explicit Bluetooth(EventLoop& l) : loop(l) {}

    EventLoop& loop;
    // Null until followBluetooth() has run on the loop, and null again once the destructor has
    // reset it, so the connector's functions test it before each use.
    std::unique_ptr<BluetoothHeadsets> headsets;

    // Whoever connects the stream of the headset at `address`.
    std::shared_ptr<const SerialStreamConnector> connector(const std::string& address,
                                                           std::function<void()> answered) {
        auto connector = std::make_shared<SerialStreamConnector>();
        connector->loop = &loop;
        // A port can keep its connector longer than the manager lives. The weak pointer lets a
        // late connect or release find that out instead of keeping this object alive.
        const std::weak_ptr<Bluetooth> weak = self;
        connector->connect = [weak, address](SerialStreamConnector::Connected done) {
            const auto bluetooth = weak.lock();
            if (!bluetooth || !bluetooth->headsets) {
                done({}, "BlueZ is not followed any more");
                return;
            }
            bluetooth->headsets->open(address, [done](UniqueFd stream,
                                                      const BluetoothError& error) {
                done(std::move(stream), error ? error.name + ": " + error.message : std::string());
            });
        };
        connector->release = [weak, address](UniqueFd stream) {
            if (const auto bluetooth = weak.lock(); bluetooth && bluetooth->headsets) {
                bluetooth->headsets->close(address, std::move(stream));
            }
        };
        connector->answered = std::move(answered);
        return connector;
    }

    // Set by the manager's constructor right after the object is made. It is weak because a strong
    // reference to itself would keep the object from ever being freed.
    std::weak_ptr<Bluetooth> self;
};

// The static's initializer runs once, even when several threads make the first call together.
// Setting created under the mutex closes the door to later configuration.
SerialPortManager& SerialPortManager::sharedSerialPortManager() {
    static SerialPortManager* instance = [] {
        SharedManager& shared = sharedManager();
        std::lock_guard guard(shared.mutex);
        shared.created = true;
        // Leaked on purpose: it lives as long as the process, and its watcher may post late.
        return new SerialPortManager(shared.options); // NOLINT
    }();
    return *instance;
}

// Returns false and drops the options once the shared manager exists, since it took its own at
// construction. Before that, a later call replaces the options of an earlier one.
bool SerialPortManager::configureSharedSerialPortManager(Options options) {
    SharedManager& shared = sharedManager();
    std::lock_guard guard(shared.mutex);
    if (shared.created) {
        return false;
    }
    shared.options = std::move(options);
    return true;
}

SerialPortManager::SerialPortManager(Options options)
    : registry_(options.deviceDirectory.empty() ? vantrel::deviceDirectory()
                                                : options.deviceDirectory,
                {}, std::move(options.onlyDevice)),
      noticeQueue_(options.noticeQueue), observer_(std::make_shared<const Observer>()),
      alive_(std::make_shared<std::atomic<bool>>(true)),
      watcher_(options.loop != nullptr ? *options.loop : coreLoop()),
      loop_(options.loop != nullptr ? *options.loop : coreLoop()),
      bluetoothNaming_(std::move(options.bluetoothNaming)) {
    if (options.followBluetooth) {
        bluetooth_ = std::make_shared<Bluetooth>(loop_);
        bluetooth_->self = bluetooth_;
        // Posted rather than called, because the headsets object must be made on the loop. The
        // manager may be gone by the time the loop gets to it, hence the copy of alive_.
        loop_.post([this, alive = alive_] {
            if (alive->load()) {
                followBluetooth();
            }
        });
    }
    UniqueFd inotify(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    // Watch first, then list: a device that appears in between is seen by the watch.
    if (!inotify || (watch_ = addDirectoryWatch(inotify.get())) < 0) {
        // Without a watch the manager lists no ports and sees no device changes, so the user
        // must hear why and how to mend it (a directory the user may not read, most often).
        const std::error_code error(errno, std::system_category());
        log("PelloSerialPortManager: cannot watch the device directory " +
            deviceDirectory().string() + ": " + error.message() +
            ". No headset there can be found: make the directory " +
            "readable by this user (chmod a+rx " + deviceDirectory().string() +
            ") or choose another with --device-dir, then start the relay again.");
        return;
    }
    watching_ = true;
    for (const auto& device : registry_.devices()) {
        if (auto port = SerialPort::serialPortWithDevice(device)) {
            availablePorts_.push_back(std::move(port));
        }
    }
    if (const auto error =
            watcher_.start(std::move(inotify), [this](int fd) { directoryChanged(fd); })) {
        log("PelloSerialPortManager: watching " + deviceDirectory().string() +
            " failed: " + error.message());
    }
}

SerialPortManager::~SerialPortManager() {
    // Comes first, so that work still queued on the loop or the notice queue returns without using
    // the manager. Each such closure holds its own reference to the flag, which therefore outlives
    // the manager.
    alive_->store(false);
    stopWatching();
    if (bluetooth_) {
        const auto leave = [bluetooth = bluetooth_] { bluetooth->headsets.reset(); };
        // Waits until the headsets object has been destroyed on its loop. That also ends the cycle
        // in which its callbacks hold, through relist, the Bluetooth object that owns it.
        loop_.runAndWait(leave);
        // Emptied only after the headsets are gone: a callback on the loop could otherwise fill
        // the registry's list again.
        setBluetoothDevices({});
    }
}

void SerialPortManager::followBluetooth() {
    // The list the registry answers from changes first, so that a change of the directory
    // handled meanwhile finds the headset already there (or gone) too.
    const auto relist = [bluetooth = bluetooth_] {
        std::vector<SerialDevice> devices;
        for (const auto& headset : bluetooth->headsets->headsets()) {
            devices.push_back(deviceOf(headset));
        }
        setBluetoothDevices(std::move(devices));
    };
    BluetoothHeadsets::Callbacks callbacks;
    callbacks.appeared = [this, relist](const BluetoothHeadset& headset) {
        relist();
        noticeQueue().post([this, alive = alive_, device = deviceOf(headset)] {
            if (alive->load()) {
                serialPortsWerePublished({device});
            }
        });
    };
    callbacks.disappeared = [this, relist](const BluetoothHeadset& headset) {
        relist();
        noticeQueue().post([this, alive = alive_, device = deviceOf(headset)] {
            if (alive->load()) {
                serialPortsWereTerminated({device});
            }
        });
    };
    // Acts at once instead of going through the notice queue, and looks only for a port that
    // already exists, so a request for an unused headset does nothing.
    callbacks.disconnectRequested = [](const BluetoothHeadset& headset) {
        if (auto port = SerialPort::existingPortWithPath(deviceOf(headset).calloutPath)) {
            port->hangUp();
        }
    };
    bluetooth_->headsets =
        std::make_unique<BluetoothHeadsets>(std::move(callbacks), bluetoothNaming_, loop_);
}

// Reuses the directory comparison with no created names, so only differences between the
// registry's answer and the list are acted on. It runs on the caller's thread, and so do the
// notices it causes. Without a directory watch only the pin is stored.
void SerialPortManager::setOnlyDevice(std::string device) {
    registry_.setPinned(std::move(device));
    if (watching_) {
        handleDirectoryChange({});
    }
}

void SerialPortManager::stopWatching() {
    watcher_.stop();
}

Executor& SerialPortManager::noticeQueue() const {
    return noticeQueue_ != nullptr ? *noticeQueue_ : mainQueue();
}

void SerialPortManager::setObserver(Observer observer) {
    // Declared before the guard, so it is destroyed after the unlock: the old observer, swapped
    // into it, is let go without mutex_ held. A notice already under way keeps its own reference
    // and finishes with the old observer.
    auto replacement = std::make_shared<const Observer>(std::move(observer));
    std::lock_guard guard(mutex_);
    observer_.swap(replacement);
}

std::shared_ptr<const SerialPortManager::Observer> SerialPortManager::observer() const {
    std::lock_guard guard(mutex_);
    return observer_;
}

// Returns a copy, so callers can walk it and call into ports without holding mutex_ and without
// the list changing under them.
SerialPortList SerialPortManager::availablePorts() const {
    std::lock_guard guard(mutex_);
    return availablePorts_;
}

void SerialPortManager::setAvailablePorts(SerialPortList ports) {
    std::lock_guard guard(mutex_);
    availablePorts_ = std::move(ports);
}

std::size_t SerialPortManager::countOfAvailablePorts() const {
    std::lock_guard guard(mutex_);
    return availablePorts_.size();
}

std::shared_ptr<SerialPort>
SerialPortManager::objectInAvailablePortsAtIndex(std::size_t index) const {
    std::lock_guard guard(mutex_);
    return index < availablePorts_.size() ? availablePorts_[index] : nullptr;
}

void SerialPortManager::insertObjectInAvailablePortsAtIndex(std::shared_ptr<SerialPort> port,
                                                            std::size_t index) {
    std::lock_guard guard(mutex_);
    // An index past the end appends: with 2 ports listed, index 9 becomes 2.
    index = std::min(index, availablePorts_.size());
    availablePorts_.insert(availablePorts_.begin() + static_cast<std::ptrdiff_t>(index),
                           std::move(port));
}

void SerialPortManager::removeObjectFromAvailablePortsAtIndex(std::size_t index) {
    std::lock_guard guard(mutex_);
    if (index < availablePorts_.size()) {
        availablePorts_.erase(availablePorts_.begin() + static_cast<std::ptrdiff_t>(index));
    }
}

SerialPortList SerialPortManager::portsToReopenAfterSleep() const {
    std::lock_guard guard(mutex_);
    return portsToReopenAfterSleep_;
}

void SerialPortManager::serialPortsWerePublished(const std::vector<SerialDevice>& devices) {
    SerialPortList added;
    {
        std::lock_guard guard(mutex_);
        for (const auto& device : devices) {
            // A headset's device comes straight from its callback, not from the registry's list,
            // so the registry is asked here too.
            if (!registry_.admits(device.name)) {
                continue;
            }
            auto port = SerialPort::serialPortWithDevice(device);
            // A Bluetooth port that has no stream connection yet gets its connector here. The
            // address is what remains of the callout path after the prefix.
            if (port && bluetooth_ && isBluetoothPath(port->path()) && !port->isStream()) {
                port->setStreamConnector(bluetooth_->connector(
                    port->device().calloutPath.substr(kBluetoothPathPrefix.size()),
                    [this, alive = alive_] {
                        // The connect was answered: the attempt that asked for it is made
                        // again now, as when a device appears.
                        noticeQueue().post([this, alive] {
                            if (alive->load()) {
                                // An empty list of devices adds no port, but it still calls the
                                // observer's connected function, and that call is the signal to
                                // try again.
                                serialPortsWerePublished({});
                            }
                        });
                    }));
            }
            if (port && !contains(availablePorts_, *port) && !contains(added, *port)) {
                added.push_back(std::move(port));
            }
        }
        availablePorts_.insert(availablePorts_.end(), added.begin(), added.end());
        // Device nodes first, then the Bluetooth headsets in their stable order.
        std::stable_sort(availablePorts_.begin(), availablePorts_.end(),
                         [](const auto& a, const auto& b) {
                             // Two device nodes compare as equal, so the stable sort keeps their
                             // order of arrival, while headsets sort by path. Node A, headset H2,
                             // node B, headset H1 becomes A, B, H1, H2.
                             const bool aBluetooth = isBluetoothPath(a->path());
                             const bool bBluetooth = isBluetoothPath(b->path());
                             if (aBluetooth != bBluetooth) {
                                 return bBluetooth;
                             }
                             return aBluetooth && a->path() < b->path();
                         });
    }
    // Told outside the lock, and even when added is empty, as for a device that was replaced while
    // its port stayed listed.
    if (const auto told = observer(); told->connected) {
        told->connected(added);
    }
}

void SerialPortManager::serialPortsWereTerminated(const std::vector<SerialDevice>& devices) {
    SerialPortList removed;
    for (const auto& device : devices) {
        if (auto port = SerialPort::serialPortWithDevice(device)) {
            removed.push_back(std::move(port));
        }
    }
    {
        std::lock_guard guard(mutex_);
        std::erase_if(availablePorts_, [&](const auto& port) { return contains(removed, *port); });
    }
    // Unlisted first: a user that looks for another port when told of the removal must not
    // find this one there still.
    for (const auto& port : removed) {
        port->cleanupAfterSystemRemoval();
    }
    if (const auto told = observer(); told->disconnected) {
        told->disconnected(removed);
    }
}

void SerialPortManager::systemWillSleep() {
    for (const auto& port : availablePorts()) {
        // Only ports that were open and closed successfully are remembered, so waking does not
        // open a port its user had left closed.
        if (port->isOpen() && port->close()) {
            std::lock_guard guard(mutex_);
            portsToReopenAfterSleep_.push_back(port);
        }
    }
}

void SerialPortManager::systemDidWake() {
    // Walks a copy, since the loop erases from the member. A port leaves the list after one
    // attempt, whatever open() came to.
    for (const auto& port : portsToReopenAfterSleep()) {
        port->open();
        std::lock_guard guard(mutex_);
        std::erase_if(portsToReopenAfterSleep_, [&](const auto& p) { return p == port; });
    }
}

void SerialPortManager::applicationWillTerminate() {
    // Stops first, so no further directory change is read while the ports are shut down. The
    // observer's disconnected function is not called on this path.
    stopWatching();
    for (const auto& port : availablePorts()) {
        port->cleanupAfterSystemRemoval();
    }
    setAvailablePorts({});
}

int SerialPortManager::addDirectoryWatch(int inotify) const {
    // Returns a negative value with errno set on failure; IN_ONLYDIR makes a path that is not a
    // directory fail too.
    return ::inotify_add_watch(inotify, deviceDirectory().c_str(),
                               IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                   IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
}

void SerialPortManager::postDirectoryChange(std::vector<std::string> created) {
    noticeQueue().post([this, alive = alive_, created = std::move(created)] {
        if (alive->load()) {
            handleDirectoryChange(created);
        }
    });
}

void SerialPortManager::lookForDirectory(int inotify) {
    if ((watch_ = addDirectoryWatch(inotify)) < 0) {
        watcher_.after(kDirectoryLookAgain, [this, inotify] { lookForDirectory(inotify); });
        return;
    }
    log("PelloSerialPortManager: the device directory " + deviceDirectory().string() +
        " is back; watching it again");
    std::vector<std::string> entries;
    for (const auto& device : registry_.devices()) {
        // Each present device is named as if just created. Ports that stayed listed are then
        // published again, because their nodes may have been replaced while nothing was watched.
        entries.push_back("tty." + device.name);
    }
    postDirectoryChange(std::move(entries));
}

void SerialPortManager::directoryChanged(int inotify) {
    bool relevant = false;
    bool gone = false;
    std::vector<std::string> created;
    for (const auto& event : readInotifyEvents(inotify)) {
        // Tested before the watch number, because an overflow event belongs to no watch and
        // carries -1.
        if ((event.mask & IN_Q_OVERFLOW) != 0) {
            relevant = true; // the list may be stale: compare it with the directory
        } else if (event.watch != watch_) {
            // The end of a watch already given up.
        } else if ((event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
            // Removed, or moved away (the watch would follow it to its new name).
            ::inotify_rm_watch(inotify, watch_);
            // Removing a directory yields more than one event for its watch. With watch_ at -1 the
            // later ones are skipped above, so a single search for the directory is started.
            watch_ = -1;
            relevant = true;
            gone = true;
            log("PelloSerialPortManager: the device directory " + deviceDirectory().string() +
                " was removed or moved away; its headsets are gone until it is back");
        } else if (isDeviceEntry(event.name)) {
            relevant = true;
            // Only arrivals are kept by name; a deletion is found by the comparison with the
            // directory.
            if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
                created.push_back(event.name);
            }
        }
    }
    if (gone) {
        // It may be made anew (a udev rule, a script, `rm -rf` and `mkdir`), and its old
        // watch cannot see that: look for it every so often.
        watcher_.after(kDirectoryLookAgain, [this, inotify] { lookForDirectory(inotify); });
    }
    if (relevant) {
        postDirectoryChange(std::move(created));
    }
}

// Ends ports whose path is no longer present, then publishes devices that are unlisted or named in
// created. The name matters when a device goes and returns before this runs: for device X the list
// shows no difference, but the entry "tty.X" still gets it published.
void SerialPortManager::handleDirectoryChange(const std::vector<std::string>& created) {
    const auto present = registry_.devices();
    const auto listed = availablePorts();
    std::vector<SerialDevice> gone;
    for (const auto& port : listed) {
        const bool stillThere = std::any_of(present.begin(), present.end(), [&](const auto& d) {
            return d.calloutPath == port->path();
        });
        if (!stillThere) {
            gone.push_back(port->device());
        }
    }
    if (!gone.empty()) {
        serialPortsWereTerminated(gone);
    }
    std::vector<SerialDevice> published;
    for (const auto& device : present) {
        const bool isListed = std::any_of(listed.begin(), listed.end(), [&](const auto& p) {
            return p->path() == device.calloutPath;
        });
        const bool named = std::any_of(created.begin(), created.end(), [&](const auto& entry) {
            return entry == "tty." + device.name || entry == "cu." + device.name;
        });
        if (!isListed || named) {
            published.push_back(device);
        }
    }
    if (!published.empty()) {
        serialPortsWerePublished(published);
    }
}

} // namespace vantrel
