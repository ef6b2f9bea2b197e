#pragma once

#include "coordinator/RecordingControl.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace relay {

class ClientServer;
class ResourceProvider;

/// Where this process's log goes, as a person would look for it.
struct LogDestination {
    enum class Kind {
        Journal,       ///< standard error is the journal
        Terminal,      ///< the terminal the relay was started from
        File,          ///< standard error is `file`
        StandardError, ///< standard error, whatever it is
    } kind = Kind::StandardError;
    std::string file; ///< what standard error is (File)
};

/// What a user needs when no headset is found, from what the relay knows: the device
/// directory it watches and what is in it, whether the user may open those nodes, where
/// clients reach the relay, where the log and the recording go. Shown on the preferences
/// window's troubleshooting page and copied from there into a bug report.
struct TroubleshootingReport {
    /// One tty.<Name> node of the device directory.
    struct Port {
        std::string node;          ///< "tty.<Name>"
        std::string path;          ///< what it resolves to
        bool candidate = false;    ///< its name is one of a headset's
        bool connects = false;     ///< a connection attempt is ever made for it
        std::string access;        ///< empty when the user may read and write it, else why not
        bool accessDenied = false; ///< the user lacks the right to open it
    };

    std::string deviceDirectory;        ///< the folder whose tty.<Name> nodes are looked at
    std::string deviceDirectoryProblem; ///< why it cannot be read, or empty
    std::vector<Port> ports;            ///< its nodes, in name order
    std::uint16_t tcpPort = 0;          ///< the port clients connect to (0: not listening)
    std::vector<std::string> listening; ///< the addresses that listen
    int clientCount = 0;                ///< connected clients
    LogDestination log;                 ///< where the log goes
    RecordingState recording;           ///< the switch, whether it records, what goes wrong
    std::string version;                ///< the running version
    std::string headsetFailure;         ///< why the headset failed, while it is failed

    /// The report as plain text in the user's language from `texts`, one fact a line, for
    /// the page and for the clipboard.
    std::string text(const ResourceProvider& texts) const;
};

/// Builds the report from the device directory, the server (may be null before it exists)
/// and what the recording does.
TroubleshootingReport makeTroubleshootingReport(const std::filesystem::path& deviceDirectory,
                                                const ClientServer* server,
                                                RecordingState recording, std::string version);

/// Where this process's log goes: the journal when standard error is the journal, else the
/// terminal or file it was started with.
LogDestination logDestination();

} // namespace relay
