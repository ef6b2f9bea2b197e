#pragma once

#include "coordinator/FrontEnd.h"
#include "update/UpdateCheck.h"

#include <string>

namespace relay {

/// What differs between the headless relay and the desktop one: how the front-end is made
/// and which loop serves the main queue. Everything else (options, settings, signals, sleep
/// and wake, the end of the process) is runRelayProgram's.
class ProgramShell {
public:
    virtual ~ProgramShell() = default;

    /// The program's name in --help, --version and messages.
    virtual std::string programName() const = 0;
    /// Whether nobody sees an alert: a second relay then ends at once with a message, and a
    /// relay that cannot listen ends.
    virtual bool headless() const = 0;
    /// Called once the command line has been accepted, before start-up; makes the main
    /// queue's loop and the front-end, which live until the process ends.
    virtual FrontEnd& createFrontEnd() = 0;
    /// Runs the main queue until the process ends.
    virtual void runMainQueue() = 0;
    /// What fetches the update server's version file (after createFrontEnd); null when the
    /// program offers no update check.
    virtual UpdateTransport* updateTransport() { return nullptr; }
    /// What opens web addresses (after createFrontEnd); null: `xdg-open`.
    virtual UrlOpener* urlOpener() { return nullptr; }
};

/// The relay's whole life: reads the command line, starts up with the shell's front-end,
/// follows the system's sleep and wake, and serves until the process ends (it never returns
/// after a successful start; the result is the exit status of an earlier end).
int runRelayProgram(int argc, char** argv, ProgramShell& shell);

} // namespace relay
