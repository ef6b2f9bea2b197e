#pragma once

#include "bluetooth/BluetoothHeadsets.h"
#include "platform/DescriptorWatch.h"
#include "platform/EventLoop.h"
#include "platform/Executor.h"
#include "serial/SerialDeviceRegistry.h"
#include "serial/SerialPort.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

/// An ordered list of ports, as the manager lists them and tells its observer of them.
using SerialPortList = std::vector<std::shared_ptr<SerialPort>>;

/// The list of the serial devices the system offers (the entries of the device directory),
/// kept up to date from the directory's change notices: the loop waits on the directory's
/// inotify descriptor and hands each batch of changes to the manager's notice queue, where they
/// are handled and the observer is told. Paired Bluetooth headsets, when followed, come and go
/// the same way, told alike. Closes open ports before sleep and reopens them after wake.
class SerialPortManager {
public:
    /// How a manager is set up.
    struct Options {
        std::filesystem::path deviceDirectory; ///< empty: deviceDirectory() (default /dev)
        Executor* noticeQueue = nullptr; ///< where device changes are handled; null: mainQueue()
        /// The one device name (<Name> of tty.<Name>) the manager lists; every other device
        /// of the directory is left out, so no port of it is made, opened or reopened. Empty:
        /// every device.
        std::string onlyDevice = {};
        EventLoop* loop = nullptr; ///< where the directory is watched; null: coreLoop()
        /// Also lists the paired Bluetooth headsets BlueZ offers on the system bus, after the
        /// directory's devices, as they come and go (bluetoothDevices() holds them): ports of
        /// a stream that BlueZ connects (SerialPort::setStreamConnector).
        bool followBluetooth = false;
        /// The headsets named by address (--device NAME=bluetooth:ADDRESS).
        BluetoothHeadsets::Naming bluetoothNaming = {};
    };

    /// The process's manager, made on first use (thread-safe) with the options given to
    /// configureSharedSerialPortManager, else the defaults.
    static SerialPortManager& sharedSerialPortManager();
    /// Sets the options of the shared manager; false (and no effect) once it exists.
    static bool configureSharedSerialPortManager(Options options);

    /// A manager of its own (tests); enumerates the directory and starts watching it.
    explicit SerialPortManager(Options options);
    /// Stops watching. Destroy it on the thread of its notice queue, or once that is idle, and
    /// not on the loop's thread while the loop waits for it.
    ~SerialPortManager();

    SerialPortManager(const SerialPortManager&) = delete;
    SerialPortManager& operator=(const SerialPortManager&) = delete;

    /// Who hears of the ports that devices coming and going listed and unlisted: one owner's
    /// calls, made on the notice queue right after the list changed, in the order of the
    /// changes. A call may ask the manager anything but must not block the queue.
    struct Observer {
        /// Devices appeared: the ports newly listed, in list order (empty when none was new,
        /// as when a device's node was made anew).
        std::function<void(const SerialPortList& connected)> connected;
        /// Devices left: their ports, unlisted, told of their removal and closed.
        std::function<void(const SerialPortList& disconnected)> disconnected;
    };
    /// Makes `observer` the one told of later changes (an empty one: nobody), from any thread;
    /// a call already running finishes with the old one.
    void setObserver(Observer observer);

    /// The devices known now, in the order found (a snapshot, safe from any thread).
    SerialPortList availablePorts() const;
    /// Replaces the list (no effect when handed the same ports).
    void setAvailablePorts(SerialPortList ports);
    /// Number of listed ports.
    std::size_t countOfAvailablePorts() const;
    /// The listed port at `index`, or nullptr past the end.
    std::shared_ptr<SerialPort> objectInAvailablePortsAtIndex(std::size_t index) const;
    /// Inserts `port` at `index` (clamped to the end).
    void insertObjectInAvailablePortsAtIndex(std::shared_ptr<SerialPort> port, std::size_t index);
    /// Removes the port at `index`, if any.
    void removeObjectFromAvailablePortsAtIndex(std::size_t index);
    /// Ports the manager closed for sleep and will reopen at wake.
    SerialPortList portsToReopenAfterSleep() const;
    /// The directory the manager watches.
    const std::filesystem::path& deviceDirectory() const { return registry_.directory(); }
    /// Whether the directory is watched (false: the watch failed and no ports are listed).
    bool isWatching() const { return watching_; }
    /// The one device name listed (Options::onlyDevice); empty when every device is.
    std::string onlyDevice() const { return registry_.pinned(); }
    /// Lists `device` alone from now on (empty: every device) and brings the list in line at
    /// once: the ports now left out get their removal handling, the newly listable ones are
    /// published. From the notice queue's thread.
    void setOnlyDevice(std::string device);
    /// What the manager may list: its directory's devices, of onlyDevice() alone when set.
    const SerialDeviceRegistry& registry() const { return registry_; }

    /// Devices appeared: lists those not listed yet (of onlyDevice() alone, when set), then
    /// tells the observer of exactly them (also when none is new).
    void serialPortsWerePublished(const std::vector<SerialDevice>& devices);
    /// Devices left: unlists their ports, runs their removal handling (each port's removal
    /// notice and close, at once), then tells the observer of them.
    void serialPortsWereTerminated(const std::vector<SerialDevice>& devices);
    /// Closes every open listed port and remembers the ones that closed.
    void systemWillSleep();
    /// Opens the remembered ports again and forgets them, whether or not they opened.
    void systemDidWake();
    /// Removal handling on every listed port, then an empty list; the directory is no longer
    /// watched (stopWatching).
    void applicationWillTerminate();
    /// Stops following the device directory, for an end of the process that removes it (the
    /// directory of --device): its going is then no loss to tell of. Not from a notice handler.
    void stopWatching();

private:
    /// On the loop: reads the directory's change notices and hands the relevant ones on.
    void directoryChanged(int inotify);
    /// On the loop, while the directory is gone: watches it again once it is back.
    void lookForDirectory(int inotify);
    /// Hands a batch of changes to the notice queue.
    void postDirectoryChange(std::vector<std::string> created);
    /// Watches the device directory for entries and for its own removal; the watch, or -1.
    int addDirectoryWatch(int inotify) const;
    /// Compares the directory with the list and runs the publish and terminate handling;
    /// `created` names the entries that appeared in this batch of notices.
    void handleDirectoryChange(const std::vector<std::string>& created);
    /// The executor that handles device changes now.
    Executor& noticeQueue() const;
    /// On the loop: starts following BlueZ.
    void followBluetooth();
    /// The observer told now.
    std::shared_ptr<const Observer> observer() const;

    struct Bluetooth;

    SerialDeviceRegistry registry_; ///< the device directory and the one name listed
    Executor* noticeQueue_;         ///< where device changes are handled; null: mainQueue()
    bool watching_ = false;         ///< the inotify watch was set up
    /// Guards the two lists and observer_. In the programs all of them are used on the core
    /// loop's thread, the main queue included; the lock stays for a notice queue and a link
    /// that run on threads of their own (tests give the link a loop of its own and keep the
    /// notice queue on their main thread) and for a snapshot asked from any thread.
    mutable std::mutex mutex_;
    SerialPortList availablePorts_;            ///< known devices' ports, in order found
    SerialPortList portsToReopenAfterSleep_;   ///< closed for sleep
    std::shared_ptr<const Observer> observer_; ///< told of changes (mutex_); never null
    int watch_ = -1; ///< the directory's watch, -1 while it is gone (the loop's)
    std::shared_ptr<std::atomic<bool>> alive_;  ///< false once destroyed (checked by posted tasks)
    DescriptorWatch watcher_;                   ///< the loop's wait on the inotify descriptor
    EventLoop& loop_;                           ///< where the directory and BlueZ are followed
    BluetoothHeadsets::Naming bluetoothNaming_; ///< headsets named by address
    std::shared_ptr<Bluetooth> bluetooth_;      ///< BlueZ followed, when asked for
};

} // namespace vantrel
