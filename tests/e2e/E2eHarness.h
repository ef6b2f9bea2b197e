#pragma once

#include "support/TempDir.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace relay::e2e {

using namespace std::chrono_literals;

/// A program built beside the tests.
std::filesystem::path programPath(const std::string& name);

/// A running program with its own environment, its output captured in files; killed and
/// reaped on destruction if it still runs.
class Process {
public:
    /// Starts `program` (argv[0] is `program`) with `args` and exactly `environment`.
    Process(const std::filesystem::path& program, const std::vector<std::string>& args,
            const std::vector<std::string>& environment, const std::filesystem::path& captureDir);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    /// Its process id.
    pid_t pid() const { return pid_; }
    /// Sends `signo` while it runs.
    void signal(int signo);
    /// Waits until it ends: its exit status (128 + signal when killed), or nothing at timeout.
    std::optional<int> waitExit(std::chrono::milliseconds timeout);
    /// Whether it still runs.
    bool running();
    /// Everything it wrote to standard error so far.
    std::string stderrText() const;
    /// Everything it wrote to standard output so far.
    std::string stdoutText() const;
    /// Waits until standard error holds `part`, at most `timeout`; false when it ended first.
    bool waitForStderr(const std::string& part, std::chrono::milliseconds timeout);
    /// How many times `part` occurs in standard error.
    std::size_t stderrCount(const std::string& part) const;

private:
    pid_t pid_ = -1;                   ///< the child
    std::optional<int> status_;        ///< its exit status once reaped
    std::filesystem::path stdoutPath_; ///< captured standard output
    std::filesystem::path stderrPath_; ///< captured standard error
};

/// One user's world in a temporary folder: home, configuration, documents, runtime and a
/// device directory; the relay runs under a program name of its own, so relays of tests that
/// run at the same time never take each other for a second instance.
class RelayWorld {
public:
    RelayWorld();

    /// The temporary folder.
    const std::filesystem::path& root() const { return dir_.path(); }
    /// $HOME.
    std::filesystem::path home() const { return root() / "home"; }
    /// $XDG_CONFIG_HOME.
    std::filesystem::path config() const { return root() / "config"; }
    /// The relay's settings folder.
    std::filesystem::path settingsDir() const { return config() / "vantrel-relay"; }
    /// $XDG_DOCUMENTS_DIR, where recordings go.
    std::filesystem::path documents() const { return root() / "documents"; }
    /// The device directory the simulator and the relay share.
    std::filesystem::path devices() const { return root() / "devices"; }
    /// The autostart entry the relay writes.
    std::filesystem::path autostartEntry() const;
    /// The relay program under this world's name (a link to the built program).
    const std::filesystem::path& relayProgram() const { return relayLink_; }
    /// The environment for the programs of this world (the test's own, with the user's
    /// folders replaced).
    std::vector<std::string> environment() const;

    /// Starts the relay with `args` (after --device-dir and --port 0 unless given).
    std::unique_ptr<Process> startRelay(std::vector<std::string> args = {});
    /// Waits for the relay's bound port ("Listening on port N"); 0 when it never came.
    static std::uint16_t waitForPort(Process& relay, std::chrono::milliseconds timeout = 10s);
    /// Starts the virtual headset in the device directory and waits until it is ready.
    std::unique_ptr<Process> startSim(std::vector<std::string> args = {});

    /// Writes the user's Customer property list with the two switches.
    void writeCustomer(bool autoStart, bool enableLogging) const;
    /// Reads a boolean of the user's Customer property list (nullopt when absent).
    std::optional<bool> customerBool(const std::string& key) const;
    /// Reads a value of the user defaults file as text (nullopt when absent).
    std::optional<std::string> defaultsString(const std::string& key) const;
    /// Reads a boolean of the user defaults file (nullopt when absent).
    std::optional<bool> defaultsBool(const std::string& key) const;
    /// Writes a text into the user defaults file, keeping its other values.
    void setDefaultsString(const std::string& key, const std::string& value) const;

private:
    vantrel::test::TempDir dir_;      ///< everything lives here
    std::filesystem::path relayLink_; ///< the relay under this world's name
};

/// A TCP client of the relay on loopback.
class Client {
public:
    /// Connects to 127.0.0.1:`port`; throws when it cannot.
    explicit Client(std::uint16_t port);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    /// Sends bytes; false when the connection is gone.
    bool send(const std::string& bytes);
    /// Sends the configuration object with raw output on or off, followed by CR LF.
    bool configure(bool raw);
    /// Reads what arrives until `done(received)` holds or `timeout` passes; returns done's
    /// last answer. Everything read stays in received().
    template <class Pred> bool readUntil(Pred done, std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done(received_)) {
            if (!readSome(deadline)) {
                return done(received_);
            }
        }
        return true;
    }
    /// Reads for `duration` (or until the relay closes the connection).
    void readFor(std::chrono::milliseconds duration);
    /// Everything received so far.
    const std::string& received() const { return received_; }
    /// Forgets what was received.
    void clear() { received_.clear(); }
    /// Whether the relay closed the connection.
    bool closedByPeer() const { return closed_; }

private:
    /// One read, waiting at most until `deadline`; false at the deadline or end of stream.
    bool readSome(std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;          ///< the socket
    std::string received_; ///< bytes read so far
    bool closed_ = false;  ///< end of stream seen
};

/// One message the relay wrote: a JSON object and the bytes that followed it up to the next.
struct Message {
    std::string object; ///< the object's text, braces included
    std::string ending; ///< what followed it ("\r\n", "\r", "")
};

/// Splits received bytes into the messages they hold; an unfinished last object is left out.
std::vector<Message> splitMessages(const std::string& bytes);

/// The raw sample of a raw line, or nullopt for another object.
std::optional<int> rawSample(const std::string& object);

/// The no-contact record, exactly as the relay writes it.
extern const std::string kNoContactRecord;
/// The link-lost record, exactly as the relay writes it.
extern const std::string kLinkLostRecord;

} // namespace relay::e2e
