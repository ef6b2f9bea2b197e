#pragma once

#include "serial/SerialPortDelegate.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

namespace relay {

/// Why the headset connection failed, as far as the system tells: what the relay says once in
/// its log, in its failure notification and on the troubleshooting page. Made from the error
/// value a port's open returned, never from a text. Two failures with equal fields are the
/// same failure, told only once.
struct HeadsetFailure {
    /// What went wrong.
    enum class Cause {
        Unknown,          ///< nothing more is known: no headset, switched off, lost, ...
        PermissionDenied, ///< the user may not open the device
        DeviceBusy,       ///< another program holds the device
        NotASerialDevice, ///< the node is something else (a file, /dev/null)
        NoReadings,       ///< the port opened, but no reading came in time
    };

    Cause cause = Cause::Unknown;      ///< what went wrong
    std::error_code error;             ///< the failed open's error, if one failed
    std::string path;                  ///< the device's path (NoReadings: the port's name)
    std::string group;                 ///< PermissionDenied: the group to join
    std::string holder;                ///< DeviceBusy: the program holding it, when the kernel says
    std::chrono::milliseconds wait{0}; ///< NoReadings: how long the port was given
    std::string refusal; ///< a refused connect of a Bluetooth headset: BlueZ's "name: message"

    /// The failure of a port whose open failed with `error`: tells the causes apart by the
    /// errno and finds the group to join or the program holding the device.
    static HeadsetFailure fromOpenError(const vantrel::SerialPortError& error);
    /// The port `portName` opened and sent nothing within `wait`.
    static HeadsetFailure noReadings(std::string portName, std::chrono::milliseconds wait);

    /// One English line for the log and the troubleshooting page; empty when nothing is known.
    std::string text() const;

    bool operator==(const HeadsetFailure&) const = default;
};

/// The program that holds `path` locked or open, as "name (process N)", from the kernel's
/// lock list and the processes' descriptors under `proc`; empty when the kernel does not say
/// (another user's program, no /proc).
std::string programHolding(const std::filesystem::path& path,
                           const std::filesystem::path& proc = "/proc");

/// The group a user must join to open `path`: the device's own group when that group may read
/// and write it, else "dialout", the group the shipped udev rule gives headset devices.
std::string groupToJoin(const std::filesystem::path& path);

} // namespace relay
