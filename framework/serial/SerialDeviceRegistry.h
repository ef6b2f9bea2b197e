#pragma once

#include <filesystem>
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

/// Whether `name` may name a device: not empty, at most 64 characters of letters, digits and
/// "-_.+", not starting with a dot.
bool isValidDeviceName(std::string_view name);
/// Names the device at `target` as <Name> in `directory` (the symlink tty.<Name> -> target),
/// replacing an older link of that name; for ports that no udev rule names. Fails for an
/// invalid name or a target that is not a character device.
std::error_code linkNamedDevice(const std::filesystem::path& directory, std::string_view name,
                                const std::filesystem::path& target);

} // namespace vantrel
