#pragma once

#include "platform/OptionParser.h"
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace relay {

/// A real port given a headset name on the command line (--device NAME=PATH), or a paired
/// Bluetooth headset given one by its address (--device NAME=bluetooth:ADDRESS).
struct NamedDeviceOption {
    std::string name;           ///< the headset name, seen as the node tty.NAME
    std::filesystem::path path; ///< the device it stands for, or "bluetooth:ADDRESS"
};

/// Whether `device` names a Bluetooth headset by its address (--device NAME=bluetooth:ADDRESS).
bool isBluetoothDevice(const NamedDeviceOption& device);

/// What the relay's command line asked for; every default is the relay's documented value.
struct RelayOptions {
    std::uint16_t port = 13854;                    ///< TCP port; 0 picks a free one (logged)
    bool listenAll = false;                        ///< listen on every address, not loopback only
    std::vector<uid_t> allowedUsers;               ///< --allow-user: served besides own and root
    bool allowAllUsers = false;                    ///< serve the programs of every user
    std::filesystem::path deviceDir = "/dev";      ///< where headset nodes tty.<Name> appear
    std::filesystem::path settingsDir;             ///< --settings-dir; empty: the user's folder
    std::filesystem::path recordingDir;            ///< --recording-dir; empty: documents folder
    std::vector<NamedDeviceOption> devices;        ///< ports named on the command line
    std::string headset;                           ///< --headset: the only headset opened, or any
    double dispatchInterval = 0.02;                ///< seconds between batches of readings
    std::size_t maxLineLength = 64 * 1024;         ///< longest client line before its close
    std::size_t maxQueuedOutput = 4 * 1024 * 1024; ///< unread output before a client's close
    std::optional<bool> autoStart;                 ///< --auto-start: the start-at-login switch
    std::optional<bool> enableLogging;             ///< --enable-logging: the recording switch
    bool listPorts = false;                        ///< print the serial devices and exit
    bool verbose = false;                          ///< show the trace lines (debug level) too
    bool help = false;                             ///< print the usage and exit
    bool version = false;                          ///< print the version and exit
    /// Where a value still in effect came from when relay.conf gave it ("FILE:LINE: key
    /// value", as written there), by option name ("--device-dir", or "--device NAME"), so a
    /// fault found later names the line.
    std::map<std::string, std::string> fileOrigins;
};

/// The outcome of reading the command line: options, or why they were refused.
struct ParsedRelayOptions {
    std::optional<RelayOptions> options; ///< set when the command line was good
    std::string error;                   ///< the message for a bad option or value
};

/// The relay's options for the common parser (--help and --version come with it).
const std::vector<vantrel::OptionSpec>& relayOptionSpecs();

/// Applies one option (from the command line or the settings file) to `options`: "" when
/// good, else the message naming the option and what its value must be.
std::string applyRelayOption(RelayOptions& options, const vantrel::GivenOption& given);

/// Reads the arguments after the program name over `base` (the settings file's options):
/// what the command line gives wins, and its --device and --allow-user options replace the
/// file's. Only the
/// text is checked here; what needs the file system is checkRelayOptions.
ParsedRelayOptions parseRelayOptions(const std::vector<std::string>& args, RelayOptions base = {});

/// Checks what the options name on this machine (the device directory is a directory, every
/// named device is a character device); the message for the first fault, or "" when good.
std::string checkRelayOptions(const RelayOptions& options);

/// The user's settings folder, $XDG_CONFIG_HOME/vantrel-relay.
std::filesystem::path defaultSettingsDirectory();

/// The settings folder `options` name: --settings-dir, else the user's.
std::filesystem::path settingsDirectoryOf(const RelayOptions& options);

/// The name of the instance whose settings are in `settingsDir`: its folder name, in the
/// letters, digits and -_.+ a file name takes; empty for the user's own folder, the one
/// instance whose files keep their usual names.
std::string instanceName(const std::filesystem::path& settingsDir);

/// Whether the arguments ask only to store the two switches (--auto-start, --enable-logging,
/// with --settings-dir naming the folder), so the start stores them and ends.
bool onlyStoresSwitches(const std::vector<std::string>& args);

/// The text --help of `program` prints.
std::string relayUsage(std::string_view program = "vantrel-relay");

/// The text --version of `program` prints.
std::string relayVersionText(std::string_view program = "vantrel-relay");

} // namespace relay
