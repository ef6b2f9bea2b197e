#pragma once

#include "Server/GCDAsyncServer.h"
#include "coordinator/AppDelegate.h"
#include "program/Resources.h"
#include "link/VantrelPello.h"
#include "platform/ManualClock.h"
#include "platform/UserDefaults.h"
#include "serial/PelloSerialPortManager.h"
#include "streamgen/StreamGenerator.h"
#include "support/LogCapture.h"
#include "support/Pty.h"
#include "support/RecordingFrontEnd.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace relay::test {

/// A headset on a pseudo-terminal that streams the generator's packets at the real rate
/// from a thread of its own, and can fall silent or refuse to be opened.
class StreamingHeadset {
public:
    /// Links a pty slave into `directory` as tty.<name>.
    StreamingHeadset(const std::filesystem::path& directory, std::string name);
    /// Stops streaming.
    ~StreamingHeadset();
    StreamingHeadset(const StreamingHeadset&) = delete;
    StreamingHeadset& operator=(const StreamingHeadset&) = delete;

    /// Starts writing packets paced at 512 raw packets a second.
    void startStreaming(const vantrel::StreamOptions& options);
    /// Falls silent; returns the raw packets sent so far by this stream.
    std::uint64_t stopStreaming();
    /// Takes the device's exclusive lock so that every open of it fails (true) or gives it up.
    void setLocked(bool locked);
    /// The pty pair.
    vantrel::test::PtyDevice& pty() { return pty_; }

private:
    vantrel::test::PtyDevice pty_;       ///< the device
    std::atomic<bool> streaming_{false}; ///< the streaming thread runs on
    std::atomic<std::uint64_t> sent_{0}; ///< raw packets written
    std::thread streamer_;               ///< writes the paced stream
    int lockFd_ = -1;                    ///< second open of the slave holding the flock
};

/// A blocking TCP client of the relay on 127.0.0.1.
class RelayClient {
public:
    /// Connects to `port`.
    explicit RelayClient(std::uint16_t port);
    /// Closes the socket.
    ~RelayClient();
    RelayClient(const RelayClient&) = delete;
    RelayClient& operator=(const RelayClient&) = delete;

    /// Whether the connection was made.
    bool connected() const { return fd_ >= 0; }
    /// Sends the configuration object asking for raw output or not.
    void configure(bool raw);
    /// Reads until at least `count` bytes came in total or `timeout` passed; all received.
    const std::string& receive(std::size_t count,
                               std::chrono::milliseconds timeout = std::chrono::seconds(5));
    /// Reads whatever arrives within `quiet`; all received.
    const std::string& drain(std::chrono::milliseconds quiet = std::chrono::milliseconds(150));
    /// Forgets what was received.
    void clear() { received_.clear(); }
    /// Everything received (and not cleared).
    const std::string& received() const { return received_; }
    /// Closes the connection.
    void close();

private:
    /// One poll and read waiting at most `timeoutMs`: 1 data, 0 nothing came, -1 end or error.
    int readOnce(int timeoutMs);
    /// Whole milliseconds left until `deadline`, rounded up (negative once passed).
    static int millisecondsUntil(std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;          ///< the socket
    std::string received_; ///< bytes read so far
};

/// Polls `condition` every 2 ms until it holds or `timeout` passes.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(5));

/// A relay coordinator with the real client server on loopback and a real headset link on a
/// temporary device directory, the recording front-end noting what it is told. The test body
/// stands in for the main thread and runs the main run loop.
class CoordinatorFixture : public ::testing::Test {
protected:
    ~CoordinatorFixture() override;

    /// Adds a headset node tty.<name> (before or after start).
    StreamingHeadset& addHeadset(const std::string& name);
    /// Runs start-up's coordinator steps; `manualClock` drives the worker's timer.
    void startRelay(bool manualClock = true);
    /// Runs the main run loop until `done` or the timeout; returns done().
    bool runMainUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5));
    /// Runs the main run loop (which decodes what the headset sends) while `client` reads,
    /// until what it received satisfies `done` or the timeout passes; returns done().
    bool receiveWhileRunning(RelayClient& client,
                             const std::function<bool(const std::string&)>& done,
                             std::chrono::milliseconds timeout = std::chrono::seconds(5));
    /// Runs the main run loop for `duration`.
    void runMainFor(std::chrono::milliseconds duration);
    /// Connects a client and, unless `configure` is false, configures it; waits until the
    /// server has it (and its flags).
    std::unique_ptr<RelayClient> connectClient(bool configure = true, bool raw = false);
    /// The recording front-end's calls from index `from` on.
    std::vector<std::string> callsSince(std::size_t from) const;
    /// Whether the front-end was told `call` at or after index `from`.
    bool wasTold(const std::string& call, std::size_t from = 0) const;
    /// Advances the manual clock by one retry period and lets the worker tick.
    void advanceRetry();
    /// The port the server listens on.
    std::uint16_t port() const { return app->server()->listeningPort(); }

    vantrel::test::TempDir devices; ///< the device directory
    vantrel::test::TempDir config;  ///< defaults file and documents directory
    vantrel::test::LogCapture logs; ///< every log line
    vantrel::UserDefaults defaults{config.path() / "defaults.plist"}; ///< the user defaults
    Resources resources{VANTREL_RESOURCE_DIR};                        ///< shipped texts and icons
    RecordingFrontEnd front;                                  ///< what the coordinator shows
    vantrel::ManualClock clock;                               ///< time of the worker's timer
    std::vector<std::unique_ptr<StreamingHeadset>> headsets;  ///< headsets added
    std::unique_ptr<vantrel::PelloSerialPortManager> manager; ///< lists the device directory
    std::unique_ptr<vantrel::VantrelPello> link;              ///< the headset link
    std::shared_ptr<AppDelegate> app;                         ///< the coordinator under test
};

} // namespace relay::test
