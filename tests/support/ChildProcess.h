#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vantrel::test {

/// A program run for a test, its standard output and error captured in files; killed and
/// reaped on destruction if it is still running.
class ChildProcess {
public:
    /// Starts `program` with `args`; the capture files go into `captureDir`. A `stdoutDevice`
    /// (a pseudo-terminal's slave, say) takes standard output instead of its capture file.
    /// Throws when the program cannot be started.
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::filesystem::path& captureDir,
                 const std::optional<std::string>& stdoutDevice = std::nullopt);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    /// The process id.
    pid_t pid() const { return pid_; }
    /// Sends a signal while the process runs.
    void signal(int signo);
    /// Waits for the process to end; its exit status (128 + signal when killed), or nothing
    /// when it still runs at the timeout.
    std::optional<int> waitExit(std::chrono::milliseconds timeout);
    /// Waits until the captured standard error contains `part`.
    bool waitForStderr(const std::string& part, std::chrono::milliseconds timeout) const;
    /// Everything written to standard output so far.
    std::string stdoutText() const;
    /// Everything written to standard error so far.
    std::string stderrText() const;

private:
    pid_t pid_ = -1;                   ///< the child, -1 once reaped
    std::optional<int> status_;        ///< exit status once reaped
    std::filesystem::path stdoutPath_; ///< captured standard output
    std::filesystem::path stderrPath_; ///< captured standard error
};

} // namespace vantrel::test
