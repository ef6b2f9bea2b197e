#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::monitor {

/// What the command line asked for.
struct MonitorOptions {
    std::string host = "127.0.0.1";     ///< relay host
    std::uint16_t port = 13854;         ///< relay TCP port
    bool raw = false;                   ///< ask the relay for raw samples
    bool print = false;                 ///< write each record as a line instead of a screen
    bool once = false;                  ///< give up instead of retrying
    std::optional<std::uint64_t> count; ///< stop after this many records
    std::optional<double> seconds;      ///< stop after this many seconds
    bool help = false;                  ///< show the usage and exit
    bool version = false;               ///< print the version and exit
};

/// The outcome of reading the command line: options, or the message for a bad one.
struct ParsedOptions {
    std::optional<MonitorOptions> options; ///< set when the command line was good
    std::string error;                     ///< why it was not
};

/// Reads the arguments after the program name.
ParsedOptions parseMonitorOptions(const std::vector<std::string>& args);

/// The text --help prints.
std::string monitorUsage();

} // namespace vantrel::monitor
