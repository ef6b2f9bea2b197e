#pragma once

#include "platform/UniqueFd.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <systemd/sd-bus.h>
#include <thread>
#include <vector>

namespace vantrel::test {

/// A stand-in for BlueZ (org.bluez) on a bus: adapter hci0 and the devices the test adds, with
/// ObjectManager, Device1 properties and their signals, ProfileManager1 and Device1's
/// ConnectProfile answered through the registered profile's NewConnection with one end of a
/// socket pair, whose other end plays the device's bytes at the line's rate. It serves from a
/// thread of its own; every call of the test returns once the stand-in has done it (the
/// signal is sent, the name taken), so a test waits only for the program under test.
class FakeBluez {
public:
    /// The serial port profile's UUID.
    static constexpr const char* kSerialPortUuid = "00001101-0000-1000-8000-00805f9b34fb";
    /// 57600 baud, 8N1.
    static constexpr double kLineBytesPerSecond = 5760.0;

    struct Device {
        std::string address;                             ///< "00:11:22:33:44:55"
        std::string alias;                               ///< empty: none
        std::string name;                                ///< empty: none
        bool paired = true;                              ///< Paired
        std::vector<std::string> uuids{kSerialPortUuid}; ///< UUIDs
    };

    /// A RegisterProfile that was not unregistered.
    struct Profile {
        std::string owner; ///< the caller's unique name
        std::string path;
        std::string uuid;
        std::string role;        ///< the Role option, "" without
        bool autoConnect = true; ///< the AutoConnect option (BlueZ's default without)
    };

    /// Takes org.bluez on the bus at `address`; throws when it cannot.
    explicit FakeBluez(std::string address);
    /// Leaves the bus; ends every stream.
    ~FakeBluez();
    FakeBluez(const FakeBluez&) = delete;
    FakeBluez& operator=(const FakeBluez&) = delete;

    /// The object path BlueZ gives the device at `address` on hci0.
    static std::string pathOf(const std::string& address);

    /// Adds the device (InterfacesAdded).
    void addDevice(const Device& device);
    /// Removes the device (InterfacesRemoved).
    void removeDevice(const std::string& address);
    /// Replaces the device's properties (PropertiesChanged).
    void updateDevice(const Device& device);
    /// ConnectProfile of the device answers this error from now on; an empty name lets it
    /// connect again.
    void refuseConnect(const std::string& address, std::string errorName, std::string message = {});
    /// What the device sends once connected, at `bytesPerSecond`; the stream stays open after.
    void setStream(const std::string& address, std::vector<std::uint8_t> bytes,
                   double bytesPerSecond = kLineBytesPerSecond);
    /// Closes the device's end of its open streams, as switching it off does.
    void unplug(const std::string& address);
    /// Calls RequestDisconnection(device) on the registered profile.
    void requestDisconnection(const std::string& address);
    /// Leaves the bus and takes the name again, forgetting its profiles and streams, as a
    /// restarted BlueZ does.
    void restart();

    /// The profiles registered now (a program that leaves the bus loses its own).
    std::vector<Profile> profiles() const;
    /// RegisterProfile calls answered so far.
    int registrations() const;
    /// ConnectProfile calls answered so far (connected or refused).
    int connectCalls() const;
    /// The addresses DisconnectProfile was called for, in order.
    std::vector<std::string> disconnects() const;

private:
    struct Entry;
    struct Player;
    struct Connecting;

    /// Runs `task` on the serving thread and waits until it has run.
    void run(std::function<void()> task);
    void serve();
    void connectBus();
    void dropBus();
    void exportDevice(Entry& entry);
    void connectProfile(Entry& entry, sd_bus_message* call);
    void finishConnect(Connecting& connecting, sd_bus_message* reply);
    void stopPlayers(Entry& entry);

    static int onRegisterProfile(sd_bus_message*, void*, sd_bus_error*);
    static int onUnregisterProfile(sd_bus_message*, void*, sd_bus_error*);
    static int onNameOwnerChanged(sd_bus_message*, void*, sd_bus_error*);
    static int onConnectProfile(sd_bus_message*, void*, sd_bus_error*);
    static int onDisconnectProfile(sd_bus_message*, void*, sd_bus_error*);
    static int onNewConnectionReply(sd_bus_message*, void*, sd_bus_error*);
    static int deviceProperty(sd_bus*, const char*, const char*, const char*, sd_bus_message*,
                              void*, sd_bus_error*);
    static int adapterProperty(sd_bus*, const char*, const char*, const char*, sd_bus_message*,
                               void*, sd_bus_error*);

    const std::string address_; ///< the bus
    UniqueFd wake_;             ///< an eventfd that wakes the serving thread for a task

    // Only the serving thread touches the bus and the entries; the mutex guards what the test
    // thread reads, and the task queue.
    sd_bus* bus_ = nullptr;
    std::vector<sd_bus_slot*> slots_; ///< the bus-wide objects
    std::map<std::string, std::unique_ptr<Entry>> devices_;
    std::vector<std::unique_ptr<Connecting>> connecting_;

    mutable std::mutex mutex_;
    std::deque<std::pair<std::function<void()>, std::promise<void>>> tasks_;
    std::vector<Profile> profiles_;
    std::vector<std::string> disconnects_;
    int registrations_ = 0;
    int connectCalls_ = 0;
    std::string failure_; ///< why the bus could not be served

    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace vantrel::test
