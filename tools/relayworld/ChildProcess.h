#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vantrel::relayworld {

/// A program started by a test, a benchmark or the soak, its standard output and error
/// captured in files; ended (Options::endSignal, else killed) and reaped on destruction if it
/// still runs. One thread uses it.
class ChildProcess {
public:
    /// What a start may change beyond the program and its words.
    struct Options {
        /// Exactly this environment; the caller's own when not given.
        std::optional<std::vector<std::string>> environment;
        /// A device (a pseudo-terminal's slave, say) that takes standard output instead of its
        /// capture file.
        std::optional<std::string> stdoutDevice;
        /// Runs once the process is reaped in the destructor (a test looks for sanitizer
        /// reports there).
        std::function<void(const ChildProcess&)> onEnd;
        /// Sent first by the destructor, which then waits up to `endWait` before it kills: for
        /// a program that must tidy up behind itself (0: killed at once).
        int endSignal = 0;
        /// How long the destructor waits after `endSignal`.
        std::chrono::milliseconds endWait{2000};
        /// A process group of its own, for a child a test stops (SIGSTOP): the kernel sends
        /// SIGHUP and SIGCONT to the stopped members of a group that has become orphaned, and
        /// the starter's group may be one (under a test runner that gives it a session of its
        /// own, say) whenever one of its members ends.
        bool ownProcessGroup = false;
    };

    /// Starts `program` (argv[0] is `program`) with `args`; the capture files go into
    /// `captureDir`. Throws when the program cannot be started.
    ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                 const std::filesystem::path& captureDir, Options options);
    /// The same with the caller's environment and standard output captured.
    ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                 const std::filesystem::path& captureDir);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    /// Its process id.
    pid_t pid() const { return pid_; }
    /// Sends `signo` while it runs.
    void signal(int signo);
    /// Waits until it ends: its exit status (128 + signal when killed), or nothing at timeout.
    std::optional<int> waitExit(std::chrono::milliseconds timeout);
    /// Whether it still runs.
    bool running();
    /// Asks it to end (SIGTERM) and waits up to `timeout`; its exit status, or nothing.
    std::optional<int> stop(std::chrono::milliseconds timeout);
    /// Everything it wrote to standard output so far.
    std::string stdoutText() const;
    /// Everything it wrote to standard error so far.
    std::string stderrText() const;
    /// Waits until standard error holds `part`, at most `timeout`; false when it ended first.
    bool waitForStderr(const std::string& part, std::chrono::milliseconds timeout);
    /// How many times `part` occurs in standard error.
    std::size_t stderrCount(const std::string& part) const;
    /// A sanitizer's report in standard error, from its first line on (a sanitizer build's
    /// program may end with status 0 all the same, so the report is the only sign).
    std::optional<std::string> sanitizerReport() const;
    /// The file that holds its standard error.
    const std::filesystem::path& stderrPath() const { return stderrPath_; }

private:
    pid_t pid_ = -1;                                 ///< the child
    std::optional<int> status_;                      ///< its exit status once reaped
    std::filesystem::path stdoutPath_;               ///< captured standard output
    std::filesystem::path stderrPath_;               ///< captured standard error
    std::function<void(const ChildProcess&)> onEnd_; ///< runs after the reaping
    int endSignal_ = 0;                              ///< sent first by the destructor
    std::chrono::milliseconds endWait_{0};           ///< waited for after it
};

/// How many times `part` occurs in `text`.
std::size_t countOf(const std::string& text, const std::string& part);

/// A program found on PATH; empty when there is none of that name.
std::filesystem::path findOnPath(const std::string& name);

} // namespace vantrel::relayworld
