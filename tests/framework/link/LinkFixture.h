#pragma once

#include "link/HeadsetLink.h"
#include "platform/UserDefaults.h"
#include "relayworld/TempDir.h"
#include "serial/SerialPortManager.h"
#include "streamgen/StreamGenerator.h"
#include "support/LogCapture.h"
#include "support/StreamingHeadset.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::test {

/// A link delegate that keeps everything it is told, with the thread it was told on.
class RecordingDelegate final : public HeadsetLinkDelegate {
public:
    /// What kind of notice an event was.
    enum class Kind { Connect, Removed, Error, Disconnect };
    /// One notice other than a batch.
    struct Event {
        Kind kind;                            ///< which notice
        std::string name;                     ///< the port name of a Connect
        std::optional<LinkError::Kind> error; ///< what an Error was
        std::thread::id thread;               ///< where it ran
        bool onMainThread;                    ///< whether that was the main thread
    };

    void dataReceived(const ReadingBatch& data) override;
    void headsetPortRemoved() override;
    void headsetPortOpened(const std::string& portName) override;
    void linkFailed(const LinkError& error) override;
    void headsetPortClosed() override;

    /// Notices so far, in arrival order.
    std::vector<Event> events() const;
    /// How many events of `kind` (and, for errors, of the kind `error`) arrived.
    std::size_t count(Kind kind, std::optional<LinkError::Kind> error = {}) const;
    /// Raw samples delivered so far, in delivery order.
    std::vector<int> rawSamples() const;
    /// Batches delivered so far.
    std::size_t batches() const;
    /// Threads that delivered batches.
    std::set<std::thread::id> batchThreads() const;
    /// Runs inside every dataReceived (on the link's loop).
    void setOnBatch(std::function<void(std::size_t batchIndex)> hook);

private:
    /// Appends one event.
    void add(Kind kind, std::string name, std::optional<LinkError::Kind> error = {});

    mutable std::mutex mutex_;                 ///< guards every member below
    std::vector<Event> events_;                ///< notices
    std::vector<int> raw_;                     ///< raw samples
    std::size_t batches_ = 0;                  ///< batches
    std::set<std::thread::id> batchThreads_;   ///< delivering threads
    std::function<void(std::size_t)> onBatch_; ///< per-batch hook
};

/// A link of its own on a temporary device directory and temporary defaults, with a
/// recording delegate; tears down on the main thread with the ports closed.
class LinkFixture {
public:
    /// A link on `loop` (the core loop when null), which must run when the fixture ends.
    explicit LinkFixture(EventLoop* loop = nullptr);
    ~LinkFixture();
    LinkFixture(const LinkFixture&) = delete;
    LinkFixture& operator=(const LinkFixture&) = delete;

    /// Adds a headset named `name` and waits until the manager lists it.
    StreamingHeadset& addHeadset(const std::string& name);
    /// Runs the main run loop until `done` or the timeout; returns `done()`.
    static bool runMainUntil(const std::function<bool()>& done,
                             std::chrono::milliseconds timeout = std::chrono::seconds(5));
    /// Runs startAvailablePorts on a thread of its own while the main loop runs.
    void connectFromWorker();
    /// Runs `task` on the link's loop and returns when it has run (the loop must be running).
    void onLoop(const std::function<void()>& task);
    /// The thread that runs the link's loop.
    std::thread::id loopThread();
    /// The defaults as a fresh process would read them from the file.
    std::optional<std::string> storedDefaultPort() const;

    relayworld::TempDir devices;       ///< the device directory
    relayworld::TempDir config;        ///< holds the defaults file
    LogCapture logs;                   ///< every log line, from before the link's creation
    UserDefaults defaults;             ///< where the link remembers its port
    SerialPortManager manager;         ///< lists the device directory
    std::unique_ptr<HeadsetLink> link; ///< the link under test
    std::shared_ptr<RecordingDelegate> delegate;             ///< its delegate
    std::vector<std::unique_ptr<StreamingHeadset>> headsets; ///< headsets added
};

} // namespace vantrel::test
