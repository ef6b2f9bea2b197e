#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vantrel {

/// One serial stream device of the device directory: an entry tty.<Name> that resolves to a
/// character device, with cu.<Name> as its call-out node when that exists.
struct SerialDevice {
    std::string name;       ///< <Name>: the device's TTY name ("IOTTYDevice")
    std::string dialinPath; ///< <dir>/tty.<Name> ("IODialinDevice")
    std::string
        calloutPath; ///< <dir>/cu.<Name> when present, else the dial-in path ("IOCalloutDevice")

    /// Devices are the same when their call-out paths are.
    bool operator==(const SerialDevice& other) const { return calloutPath == other.calloutPath; }
};

/// The prefix of a Bluetooth headset's path ("bluetooth:00:11:22:33:44:55"): a headset port
/// that BlueZ connects, with no node in the device directory.
inline constexpr std::string_view kBluetoothPathPrefix = "bluetooth:";
/// Whether `path` is a Bluetooth headset's (kBluetoothPathPrefix, then its address).
bool isBluetoothPath(std::string_view path);
/// The device of the paired Bluetooth headset at `address` called `name`.
SerialDevice bluetoothDevice(std::string name, const std::string& address);

/// The paired Bluetooth headsets the system offers now, in a stable order (by address):
/// kept by whoever follows BlueZ (the port manager), empty while nobody does. Safe from any
/// thread.
std::vector<SerialDevice> bluetoothDevices();
/// Replaces the list of the paired Bluetooth headsets.
void setBluetoothDevices(std::vector<SerialDevice> devices);

/// The directory that stands for the system's serial device registry: /dev unless set.
std::filesystem::path deviceDirectory();
/// Makes `directory` the device directory for later look-ups (a setting of the program).
void setDeviceDirectory(std::filesystem::path directory);

/// Every serial stream device in `directory`, ordered by name.
std::vector<SerialDevice> matchingDevices(const std::filesystem::path& directory);
/// The device of the directory entry `entryName` (tty.<Name> or cu.<Name>), if it is one.
std::optional<SerialDevice> deviceForEntry(const std::filesystem::path& directory,
                                           std::string_view entryName);
/// The device whose call-out or dial-in path equals `path`, if any; an empty path gives none.
std::optional<SerialDevice> deviceFromBSDPath(std::string_view path,
                                              const std::filesystem::path& directory);
/// The same in deviceDirectory().
std::optional<SerialDevice> deviceFromBSDPath(std::string_view path);

/// Whether the directory entry `name` is a device node: tty.<Name> (dial-in) or cu.<Name>
/// (call-out).
bool isDeviceEntry(std::string_view name);
/// The device nodes (isDeviceEntry) of `directory`, in listing order; `error` says why the
/// directory could not be read.
std::vector<std::filesystem::path> deviceEntries(const std::filesystem::path& directory,
                                                 std::error_code& error);

/// What the relay may see of the system's serial devices, in one place: the tty.<Name> nodes
/// of a device directory, the devices named on the command line, and the pin that leaves
/// one name alone (--headset), and the paired Bluetooth headsets (bluetoothDevices()), seen
/// as nodes tty.<Name> after the directory's. The port manager's list and its notices and the
/// coordinator's questions about nodes are answered from it, so they never disagree about what is
/// there. Reads the directory afresh at each question and opens nothing; safe from any thread.
class SerialDeviceRegistry {
public:
    /// A device named on the command line, seen as the node `node` ("tty.<Name>").
    struct NamedDevice {
        std::string node;           ///< its node name, "tty.<Name>"
        std::filesystem::path path; ///< the device it stands for
    };
    /// A node seen: its name ("tty.<Name>") and full path.
    struct Node {
        std::string name; ///< the node's name
        std::string path; ///< the full path
    };

    /// The devices of `directory` and the `named` ones, of the one device name `pinned`
    /// (<Name>) alone when that is given.
    explicit SerialDeviceRegistry(std::filesystem::path directory,
                                  std::vector<NamedDevice> named = {}, std::string pinned = {});

    /// The device directory.
    const std::filesystem::path& directory() const { return directory_; }
    /// The pinned device name (<Name>), empty when every device is seen.
    std::string pinned() const;
    /// Whether the device name `name` (<Name>) is seen: every one, or the pinned one alone.
    bool admits(std::string_view name) const;
    /// Pins `pinned` (<Name>) from now on, or nothing when empty: the user chose another.
    void setPinned(std::string pinned);

    /// The tty.<Name> nodes present now by name alone (of any kind of file), in the
    /// directory's listing order, then the named devices, then the Bluetooth headsets (their
    /// path kBluetoothPathPrefix and the address); an unlistable directory has none.
    std::vector<Node> nodes() const;
    /// The serial stream devices of the directory present now (matchingDevices), sorted by
    /// name, then the Bluetooth headsets, of the pinned name alone when one is set.
    std::vector<SerialDevice> devices() const;

private:
    std::filesystem::path directory_; ///< the directory listed
    std::vector<NamedDevice> named_;  ///< devices named on the command line
    /// Guards pinned_: the pin is set on the main queue and read where the list is asked for
    /// (the port manager's notice queue, the coordinator's loop): one thread in the programs,
    /// two where a coordinator runs on a loop other than the main queue's thread (tests).
    mutable std::mutex pinMutex_;
    std::string pinned_; ///< the one device name seen, empty: every one
};

/// Whether `name` may name a device: not empty, at most 64 characters of letters, digits and
/// "-_.+", not starting with a dot.
bool isValidDeviceName(std::string_view name);
/// Names the device at `target` as <Name> in `directory` (the symlink tty.<Name> -> target),
/// replacing an older link of that name; for ports that no udev rule names. Fails for an
/// invalid name or a target that is not a character device.
std::error_code linkNamedDevice(const std::filesystem::path& directory, std::string_view name,
                                const std::filesystem::path& target);

} // namespace vantrel
