/*
 * Answers which serial devices exist by listing a directory, checking what each entry resolves to,
 * and adding Bluetooth headsets that have no node there. Everything about a directory device goes
 * through deviceNamed, so listing, look-up by entry and look-up by path agree on what counts as
 * one. SerialDeviceRegistry adds the named devices and filters by the pin. The device directory
 * and the headset list are process-wide, each behind its own mutex and handed out as copies, while
 * directory contents are read again on each call.
 */
#include "serial/SerialDeviceRegistry.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace vantrel {
namespace {

constexpr std::string_view kDialinPrefix = "tty.";
constexpr std::string_view kCalloutPrefix = "cu.";

// Function-local statics are built on first use, so these settings can be reached even while other
// static objects are still being initialised.
std::mutex& directoryMutex() {
    static std::mutex mutex;
    return mutex;
}

std::filesystem::path& configuredDirectory() {
    static std::filesystem::path directory = "/dev";
    return directory;
}

// Set on the loop that follows BlueZ and read wherever devices are listed: one thread in the
// programs, but the port manager's notice queue, a coordinator's loop and a test's own thread
// may each be another.
struct BluetoothList {
    std::mutex mutex;
    std::vector<SerialDevice> devices;
};

BluetoothList& bluetoothList() {
    static BluetoothList list;
    return list;
}

bool isCharacterDevice(const std::filesystem::path& path) {
    struct stat st {};
    // stat follows symlinks: a udev link or a --device link counts by what it points to.
    return ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

// Takes the name without its prefix, and the dial-in node alone decides: with "usb0" in /dev,
// /dev/tty.usb0 must be a character device, while /dev/cu.usb0 is optional. A lone cu. node
// therefore gives no device.
std::optional<SerialDevice> deviceNamed(const std::filesystem::path& directory,
                                        std::string_view name) {
    if (name.empty()) {
        return std::nullopt;
    }
    const auto dialin = directory / (std::string(kDialinPrefix) + std::string(name));
    if (!isCharacterDevice(dialin)) {
        return std::nullopt;
    }
    const auto callout = directory / (std::string(kCalloutPrefix) + std::string(name));
    SerialDevice device;
    device.name = std::string(name);
    device.dialinPath = dialin.string();
    // Falling back to the dial-in path keeps calloutPath filled in, which matters because device
    // equality and the sharing of SerialPort objects go by that path.
    device.calloutPath = isCharacterDevice(callout) ? callout.string() : device.dialinPath;
    return device;
}

} // namespace

std::filesystem::path deviceDirectory() {
    std::lock_guard guard(directoryMutex());
    return configuredDirectory();
}

void setDeviceDirectory(std::filesystem::path directory) {
    std::lock_guard guard(directoryMutex());
    configuredDirectory() = std::move(directory);
}

std::vector<SerialDevice> matchingDevices(const std::filesystem::path& directory) {
    std::vector<SerialDevice> devices;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        const std::string file = entry.path().filename().string();
        // Looking at tty. entries alone lists a device once even when its cu. node is present too.
        if (file.starts_with(kDialinPrefix)) {
            if (auto device =
                    deviceNamed(directory, std::string_view(file).substr(kDialinPrefix.size()))) {
                devices.push_back(std::move(*device));
            }
        }
    }
    std::sort(devices.begin(), devices.end(),
              [](const SerialDevice& a, const SerialDevice& b) { return a.name < b.name; });
    return devices;
}

// Either node of a pair leads to the same device: "cu.usb0" and "tty.usb0" both become a look-up
// of "usb0".
std::optional<SerialDevice> deviceForEntry(const std::filesystem::path& directory,
                                           std::string_view entryName) {
    if (entryName.starts_with(kDialinPrefix)) {
        return deviceNamed(directory, entryName.substr(kDialinPrefix.size()));
    }
    if (entryName.starts_with(kCalloutPrefix)) {
        return deviceNamed(directory, entryName.substr(kCalloutPrefix.size()));
    }
    return std::nullopt;
}

std::optional<SerialDevice> deviceFromBSDPath(std::string_view path,
                                              const std::filesystem::path& directory) {
    if (path.empty()) {
        return std::nullopt;
    }
    for (auto& device : matchingDevices(directory)) {
        // Paths are compared as text, so another spelling of the same file, or the target of a
        // link, does not match.
        if (device.calloutPath == path || device.dialinPath == path) {
            return std::move(device);
        }
    }
    return std::nullopt;
}

std::optional<SerialDevice> deviceFromBSDPath(std::string_view path) {
    return deviceFromBSDPath(path, deviceDirectory());
}

bool isDeviceEntry(std::string_view name) {
    return name.starts_with(kDialinPrefix) || name.starts_with(kCalloutPrefix);
}

// Goes by name alone, without the character device check of matchingDevices, so a dangling link or
// a plain file called tty.x is included.
std::vector<std::filesystem::path> deviceEntries(const std::filesystem::path& directory,
                                                 std::error_code& error) {
    std::vector<std::filesystem::path> entries;
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        if (isDeviceEntry(entry.path().filename().string())) {
            entries.push_back(entry.path());
        }
    }
    return entries;
}

SerialDeviceRegistry::SerialDeviceRegistry(std::filesystem::path directory,
                                           std::vector<NamedDevice> named, std::string pinned)
    : directory_(std::move(directory)), named_(std::move(named)), pinned_(std::move(pinned)) {}

std::string SerialDeviceRegistry::pinned() const {
    std::lock_guard guard(pinMutex_);
    return pinned_;
}

// Expects the name without "tty.": with the pin "usb0", "usb0" is admitted and "tty.usb0" is not,
// so nodes() strips the prefix before asking.
bool SerialDeviceRegistry::admits(std::string_view name) const {
    std::lock_guard guard(pinMutex_);
    return pinned_.empty() || name == pinned_;
}

void SerialDeviceRegistry::setPinned(std::string pinned) {
    std::lock_guard guard(pinMutex_);
    pinned_ = std::move(pinned);
}

bool isBluetoothPath(std::string_view path) {
    return path.starts_with(kBluetoothPathPrefix);
}

// Both paths are the same, built from the address, so a headset whose name changes still compares
// equal to its earlier self.
SerialDevice bluetoothDevice(std::string name, const std::string& address) {
    std::string path = std::string(kBluetoothPathPrefix) + address;
    return SerialDevice{std::move(name), path, path};
}

std::vector<SerialDevice> bluetoothDevices() {
    BluetoothList& list = bluetoothList();
    std::lock_guard guard(list.mutex);
    return list.devices;
}

void setBluetoothDevices(std::vector<SerialDevice> devices) {
    // Sorted before the lock is taken, so readers wait only for the move; the shared prefix makes
    // path order the address order.
    std::sort(devices.begin(), devices.end(),
              [](const auto& a, const auto& b) { return a.calloutPath < b.calloutPath; });
    BluetoothList& list = bluetoothList();
    std::lock_guard guard(list.mutex);
    list.devices = std::move(devices);
}

std::vector<SerialDeviceRegistry::Node> SerialDeviceRegistry::nodes() const {
    std::vector<Node> nodes;
    const auto seen = [this](std::string_view node) {
        return node.starts_with(kDialinPrefix) && admits(node.substr(kDialinPrefix.size()));
    };
    std::error_code ec;
    std::filesystem::directory_iterator it(directory_, ec);
    // An unlistable directory gives no names, as if no node existed.
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (seen(name)) {
            nodes.push_back({name, (directory_ / name).string()});
        }
    }
    // Named devices are added without checking that their path exists, and one whose node lacks
    // the tty. prefix is left out by seen().
    for (const auto& device : named_) {
        if (seen(device.node)) {
            nodes.push_back({device.node, device.path.string()});
        }
    }
    for (const auto& device : bluetoothDevices()) {
        std::string node = std::string(kDialinPrefix) + device.name;
        if (seen(node)) {
            nodes.push_back({std::move(node), device.calloutPath});
        }
    }
    return nodes;
}

// Named devices do not appear here; only nodes() reports them.
std::vector<SerialDevice> SerialDeviceRegistry::devices() const {
    auto devices = matchingDevices(directory_);
    const auto headsets = bluetoothDevices();
    devices.insert(devices.end(), headsets.begin(), headsets.end());
    std::erase_if(devices, [this](const SerialDevice& device) { return !admits(device.name); });
    return devices;
}

// With no slash allowed, the name stays a single path component inside the directory. Explicit
// ranges keep the check independent of the locale.
bool isValidDeviceName(std::string_view name) {
    if (name.empty() || name.size() > 64 || name.front() == '.') {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_' || c == '.' || c == '+';
    });
}

std::error_code linkNamedDevice(const std::filesystem::path& directory, std::string_view name,
                                const std::filesystem::path& target) {
    if (!isValidDeviceName(name)) {
        return std::make_error_code(std::errc::invalid_argument);
    }
    if (!isCharacterDevice(target)) {
        return std::make_error_code(std::errc::no_such_device);
    }
    // A relative link target is resolved from the link's own directory, not from the working
    // directory in which the check above found the device.
    const auto absoluteTarget = std::filesystem::absolute(target);
    const auto link = directory / (std::string(kDialinPrefix) + std::string(name));
    // Kept in the same directory so that rename stays within one file system; the ".new." start
    // makes isDeviceEntry pass over it. A leftover of that name is removed first, as symlink fails
    // on an existing entry.
    const auto temporary = directory / (".new." + std::string(kDialinPrefix) + std::string(name));
    ::unlink(temporary.c_str());
    if (::symlink(absoluteTarget.c_str(), temporary.c_str()) != 0) {
        return {errno, std::system_category()};
    }
    // rename replaces an older link in one step, as udev does.
    if (::rename(temporary.c_str(), link.c_str()) != 0) {
        // Saved before the unlink, which may overwrite errno.
        const std::error_code error(errno, std::system_category());
        ::unlink(temporary.c_str());
        return error;
    }
    return {};
}

} // namespace vantrel
