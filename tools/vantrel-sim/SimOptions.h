#pragma once

#include "streamgen/StreamGenerator.h"

#include <optional>
#include <string>
#include <vector>

namespace vantrel::sim {

/// A fault that starts `after` seconds into the run and lasts `length` seconds; with
/// `repeat` it comes back `after` seconds after each end.
struct FaultPlan {
    double after = 0;     ///< seconds before the first occurrence
    double length = 0;    ///< seconds each occurrence lasts
    bool enabled = false; ///< a plan was given
};

/// What the command line asked the virtual headset to do.
struct SimOptions {
    std::string deviceDir = "/dev";           ///< where the tty.<Name> link is made
    std::string name = "LumoPulseMobile-Sim"; ///< the headset's device name
    StreamOptions stream;                     ///< how the generated stream behaves
    FaultPlan silence;                        ///< scheduled silence
    FaultPlan unplug;                         ///< scheduled unplugging
    bool repeat = false;                      ///< scheduled faults repeat
    std::optional<std::string> replayFile;    ///< stream this captured file instead
    bool loop = false;                        ///< replay the file over and over
    std::optional<double> duration;           ///< end after this many seconds
    bool help = false;                        ///< show the usage and exit
    bool version = false;                     ///< print the version and exit
};

/// The outcome of reading the command line: options, or the message for a bad one.
struct ParsedSimOptions {
    std::optional<SimOptions> options; ///< set when the command line was good
    std::string error;                 ///< why it was not
};

/// Reads the arguments after the program name.
ParsedSimOptions parseSimOptions(const std::vector<std::string>& args);

/// The text --help prints.
std::string simUsage();

} // namespace vantrel::sim
