#pragma once

#include "platform/EventLoop.h"
#include "platform/UniqueFd.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

/// A paired headset that BlueZ offers the serial port profile of.
struct BluetoothHeadset {
    std::string address; ///< "00:11:22:33:44:55", what the headset is opened by
    std::string name;    ///< its Alias, else its Name: what the port is called
    std::string path;    ///< BlueZ's object of the device ("/org/bluez/hci0/dev_00_11_...")

    bool operator==(const BluetoothHeadset&) const = default;
};

/// Why an open failed: the D-Bus error's name ("org.bluez.Error.Failed") and message
/// ("br-connection-page-timeout"). An empty name means no error.
struct BluetoothError {
    std::string name;
    std::string message;

    explicit operator bool() const { return !name.empty(); }
};

/// The headsets BlueZ knows, and their serial streams, over the system bus
/// (DBUS_SYSTEM_BUS_ADDRESS is honoured) without root and without rfcomm: it lists BlueZ's
/// devices and follows their changes, registers a serial port profile of its own (client role,
/// never connected by BlueZ on its own), and opens a headset by asking BlueZ to connect that
/// profile, which hands over a connected socket.
///
/// Everything runs on the loop: make, use and destroy the object on the loop's thread. The bus
/// is waited on there (no thread of its own) and no call blocks. Callbacks run on the loop as
/// tasks of their own, never inside a call of the caller, so a callback may call in again and
/// may destroy the object. Without a system bus, or without BlueZ on it, one line goes to the
/// log and nothing else happens; BlueZ starting later, or starting again, is followed.
class BluetoothHeadsets {
public:
    /// The serial port profile's UUID.
    static constexpr std::string_view kSerialPortUuid = "00001101-0000-1000-8000-00805f9b34fb";
    /// The object the profile is served at.
    static constexpr std::string_view kProfilePath = "/net/vantrel/relay/serial_port";

    struct Callbacks {
        /// A headset came (BlueZ listed it, it was paired, renamed or given the profile).
        std::function<void(const BluetoothHeadset&)> appeared;
        /// A headset went (removed, unpaired, renamed, or BlueZ left the bus).
        std::function<void(const BluetoothHeadset&)> disappeared;
        /// BlueZ asks that the open stream of this headset be closed (the user disconnected it
        /// in the desktop's settings); the caller closes it as at an end of file.
        std::function<void(const BluetoothHeadset&)> disconnectRequested;
        /// BlueZ's devices were listed, or there is no BlueZ or no bus to ask: headsets() is
        /// all there is for now (after each listing, also when BlueZ starts again).
        std::function<void()> listed;
    };

    /// Which devices are headsets and what they are called, beyond BlueZ's own words.
    struct Naming {
        /// Address ("00:11:22:33:44:55") -> name: a paired device with the profile at that
        /// address is a headset of that name, whatever BlueZ calls it.
        std::map<std::string, std::string> byAddress;
    };

    /// The opened stream (socket valid) or why there is none (error set).
    using OpenHandler = std::function<void(UniqueFd socket, const BluetoothError& error)>;

    /// Starts following BlueZ on the system bus at once.
    explicit BluetoothHeadsets(Callbacks callbacks, EventLoop& loop = coreLoop());
    /// The same, with headsets named by address.
    BluetoothHeadsets(Callbacks callbacks, Naming naming, EventLoop& loop = coreLoop());
    /// Leaves the bus; pending opens are not answered.
    ~BluetoothHeadsets();
    BluetoothHeadsets(const BluetoothHeadsets&) = delete;
    BluetoothHeadsets& operator=(const BluetoothHeadsets&) = delete;

    /// The headsets present now, in BlueZ's object order (stable: by adapter, then address).
    std::vector<BluetoothHeadset> headsets() const;

    /// Asks BlueZ to connect the headset at `address`; `done` gets the connected socket (a
    /// byte stream: no line settings, no modem lines) or BlueZ's error (out of range, switched
    /// off, not available). One open at a time per headset. The socket is the caller's; give
    /// it back through close().
    void open(const std::string& address, OpenHandler done);

    /// Shuts `socket` (when given), so BlueZ sees the stream end at once, and asks BlueZ to
    /// disconnect the profile. An open still pending is dropped unanswered.
    void close(const std::string& address, UniqueFd socket = {});

    /// Whether `name` is one the relay connects: "LumoPulse", or one that holds
    /// "LumoPulseMobile" (among the link's candidate names).
    static bool isConnectedName(std::string_view name);

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace vantrel
