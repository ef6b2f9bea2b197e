#pragma once

#include "coordinator/RelayCoordinator.h"
#include "link/HeadsetLink.h"
#include "platform/EventLoop.h"
#include "platform/ManualClock.h"
#include "platform/UserDefaults.h"
#include "program/Resources.h"
#include "relayworld/TempDir.h"
#include "relayworld/Wait.h"
#include "serial/SerialPortManager.h"
#include "server/ClientServer.h"
#include "streamgen/StreamGenerator.h"
#include "support/LogCapture.h"
#include "support/LoopWait.h"
#include "support/LoopbackClient.h"
#include "support/RecordingFrontEnd.h"
#include "support/StreamingHeadset.h"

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

using vantrel::test::StreamingHeadset;

using vantrel::relayworld::waitUntil;
using vantrel::test::LoopbackClient;

/// A relay coordinator with the real client server on loopback and a real headset link on a
/// temporary device directory, the recording front-end noting what it is told. The
/// coordinator decides on a loop of the fixture's own; the test body stands in for the main
/// thread and runs the main run loop (where the link's notices and the status changes come).
class CoordinatorFixture : public ::testing::Test {
protected:
    CoordinatorFixture();
    ~CoordinatorFixture() override;

    /// Adds a headset node tty.<name> (before or after start).
    StreamingHeadset& addHeadset(const std::string& name);
    /// Runs start-up's coordinator steps; `manualClock` drives the worker's timer.
    void startRelay(bool manualClock = true, bool withWorker = true);
    /// Runs the main run loop until `done` or the timeout; returns done().
    bool runMainUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5));
    /// Runs the main run loop (which decodes what the headset sends) while `client` reads,
    /// until what it received satisfies `done` or the timeout passes; returns done().
    bool receiveWhileRunning(LoopbackClient& client,
                             const std::function<bool(const std::string&)>& done,
                             std::chrono::milliseconds timeout = std::chrono::seconds(5));
    /// Runs the main run loop for `duration`.
    void runMainFor(std::chrono::milliseconds duration);
    /// Connects a client and, unless `configure` is false, configures it; waits until the
    /// server has it (and its flags).
    std::unique_ptr<LoopbackClient> connectClient(bool configure = true, bool raw = false);
    /// The recording front-end's calls from index `from` on.
    std::vector<std::string> callsSince(std::size_t from) const;
    /// Whether the front-end was told `call` at or after index `from`.
    bool wasTold(const std::string& call, std::size_t from = 0) const;
    /// Advances the manual clock by one retry period and lets the worker tick.
    void advanceRetry();
    /// The port the server listens on.
    std::uint16_t port() const { return app->server()->listeningPort(); }
    /// Runs `call` on the coordinator's loop and returns its result.
    template <typename Call> auto onLoop(Call&& call) {
        return vantrel::test::runOnLoop(loop, std::forward<Call>(call));
    }

    vantrel::EventLoop loop;              ///< where the coordinator decides; outlives it
    vantrel::relayworld::TempDir devices; ///< the device directory
    vantrel::relayworld::TempDir config;  ///< defaults file and documents directory
    vantrel::test::LogCapture logs;       ///< every log line
    vantrel::UserDefaults defaults{config.path() / "defaults.plist"}; ///< the user defaults
    Resources resources{VANTREL_RESOURCE_DIR};                        ///< shipped texts and icons
    vantrel::test::RecordingFrontEnd front;                  ///< what the coordinator shows
    vantrel::ManualClock clock;                              ///< time of the worker's timer
    std::vector<std::unique_ptr<StreamingHeadset>> headsets; ///< headsets added
    std::unique_ptr<vantrel::SerialPortManager> manager;     ///< lists the device directory
    std::unique_ptr<vantrel::HeadsetLink> link;              ///< the headset link
    std::shared_ptr<RelayCoordinator> app;                   ///< the coordinator under test
};

} // namespace relay::test
