#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vantrel::soak {

/// A program started by the soak, its standard error kept in a file; killed and reaped on
/// destruction when it still runs.
class Child {
public:
    /// Starts `program` with `args` and exactly `environment`; throws when it cannot start.
    Child(const std::filesystem::path& program, const std::vector<std::string>& args,
          const std::vector<std::string>& environment, const std::filesystem::path& logFile);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    /// Its process id.
    pid_t pid() const { return pid_; }
    /// Sends a signal while it runs.
    void signal(int signo);
    /// Whether it still runs.
    bool running();
    /// Asks it to end (SIGTERM) and waits up to `timeout`; its exit status, or nothing.
    std::optional<int> stop(std::chrono::milliseconds timeout);
    /// Everything it wrote to standard error so far.
    std::string log() const;
    /// How many times `part` occurs in its standard error.
    std::size_t logCount(const std::string& part) const;
    /// Waits until its standard error holds `part`; false at the timeout or when it ended.
    bool waitForLog(const std::string& part, std::chrono::milliseconds timeout);

private:
    pid_t pid_ = -1;                ///< the child
    std::optional<int> status_;     ///< exit status once reaped
    std::filesystem::path logFile_; ///< its standard error
};

/// What /proc tells about a process at one moment.
struct ProcessSample {
    long rssKiB = 0;                          ///< resident set
    long descriptors = 0;                     ///< open file descriptors
    long threads = 0;                         ///< threads
    double cpuSeconds = 0;                    ///< user plus system time so far
    std::chrono::steady_clock::time_point at; ///< when it was taken
};

/// Reads the figures of `pid` from /proc.
ProcessSample sampleProcess(pid_t pid);

/// A user's world in a fresh temporary folder (home, settings, documents, device directory),
/// with the relay under a name of its own so a relay the user runs is not taken for it.
class World {
public:
    /// Creates the folders; `binDir` holds vantrel-relay and vantrel-sim.
    explicit World(std::filesystem::path binDir);
    ~World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    /// The temporary folder.
    const std::filesystem::path& root() const { return root_; }
    /// The device directory shared by the virtual headset and the relay.
    std::filesystem::path devices() const { return root_ / "devices"; }
    /// Starts the relay on a free port with `args`; throws when it does not listen.
    Child& startRelay(std::vector<std::string> args = {});
    /// Runs the relay under `wrapper` (a program on PATH such as heaptrack or valgrind, with
    /// its own words), for looking into what the relay does under load.
    void wrapRelay(std::vector<std::string> wrapper) { wrapper_ = std::move(wrapper); }
    /// The port the relay listens on.
    std::uint16_t port() const { return port_; }
    /// Starts the virtual headset with `args` and waits until it is ready; throws otherwise.
    Child& startSim(std::vector<std::string> args = {});
    /// When the virtual headset said it was ready: its stream starts about then.
    std::chrono::steady_clock::time_point simStart() const { return simStart_; }
    /// Leaves the folder in place at the end (for reading the programs' logs).
    void keep() { keep_ = true; }
    /// The relay, once started.
    Child* relay() { return relay_.get(); }
    /// The virtual headset, once started.
    Child* sim() { return sim_.get(); }

private:
    std::filesystem::path binDir_;                   ///< built programs
    std::filesystem::path root_;                     ///< the temporary folder
    std::vector<std::string> env_;                   ///< environment of the programs
    std::unique_ptr<Child> relay_;                   ///< the relay
    std::unique_ptr<Child> sim_;                     ///< the virtual headset
    std::uint16_t port_ = 0;                         ///< the relay's port
    std::vector<std::string> wrapper_;               ///< program and words to run the relay under
    bool keep_ = false;                              ///< leave the folder at the end
    std::chrono::steady_clock::time_point simStart_; ///< the headset's ready line
};

} // namespace vantrel::soak
