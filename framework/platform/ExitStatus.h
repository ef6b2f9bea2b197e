#pragma once

namespace vantrel {

/// The exit statuses every program of the relay ends with, alike.
enum ExitStatus : int {
    /// A clean end: finished, or ended by a signal as asked.
    kExitSuccess = 0,
    /// The program cannot do its job (the relay: nothing can be served; a tool: its input,
    /// device or peer failed).
    kExitFailure = 1,
    /// A bad option or value on the command line, or a bad line in the settings file.
    kExitUsage = 2,
    /// Another relay holds the lock on the same settings folder.
    kExitAnotherRelay = 3,
};

} // namespace vantrel
