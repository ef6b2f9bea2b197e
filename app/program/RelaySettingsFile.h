#pragma once

#include "coordinator/FrontEnd.h"
#include "program/CommandLine.h"

#include <filesystem>
#include <string>

namespace relay {

/// The settings file relay.conf: one "key = value" a line, a key for each long option but
/// --help, --version, --list-ports, --settings-dir (which says where the file is) and the two
/// switches (--auto-start, --enable-logging, which stay the preferences'); "~/" at the start
/// of a path is the home folder; "#" starts a comment line; a switch such as listen-all takes
/// yes or no; device may be given more than once. Read at every start, before the command
/// line, which overrides it, so the start-at-login entry and the systemd unit get the options
/// a relay needs without a command line of their own.
struct RelaySettingsFile {
    /// The file's name in its settings folder.
    static constexpr const char* kFileName = "relay.conf";
    /// $XDG_CONFIG_HOME/vantrel-relay/relay.conf.
    static std::filesystem::path defaultPath();

    /// The keys the file takes, as --help lists them.
    static std::vector<std::string> keys();

    /// Applies the file at `path` to `options`. A missing file is no fault; a file that is not
    /// a plain file of at most 1 MiB is refused before it is read (it is never waited on). A
    /// leading UTF-8 byte-order mark is skipped. "" when good, else "FILE: why" or
    /// "FILE:LINE: ..." naming the key (an unknown one, a bad value) or the fault.
    static std::string apply(const std::filesystem::path& path, RelayOptions& options);

    /// Stores the Headset page's `choice` in the file at `path` (made when missing): the
    /// headset key pins the chosen headset, or goes for Automatic; a device without a headset
    /// name gets a device line (unless one names it already) and the pin to that name. Every
    /// other line, comments included, stays as it was; the file is replaced in one step and
    /// keeps its permissions. "" when stored, else "FILE: why" (nothing changed); a file
    /// with a line apply() refuses is not changed, and its fault is the answer.
    static std::string storeHeadsetChoice(const std::filesystem::path& path,
                                          const HeadsetPortChoice& choice);
};

/// What a start reads: the settings file under the command line.
struct RelayStartOptions {
    /// The command line over the settings file; when the file is bad, the command line over
    /// the defaults. Empty when the command line itself is bad.
    std::optional<RelayOptions> options;
    /// The command line's fault ("" when good): a usage error, status 2.
    std::string usageError;
    /// The settings file's fault ("" when good): the headless relay ends with status 2, the
    /// desktop program shows it in an alert and runs on with `options`.
    std::string settingsError;
};

/// Reads the settings file of the folder the command line names (--settings-dir, else the
/// user's) and the command line `args` over it.
RelayStartOptions readRelayStartOptions(const std::vector<std::string>& args);
/// Reads the settings file at `settingsFile` and the command line `args` over it.
RelayStartOptions readRelayStartOptions(const std::vector<std::string>& args,
                                        const std::filesystem::path& settingsFile);

} // namespace relay
