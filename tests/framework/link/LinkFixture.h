#pragma once

#include "link/VantrelPello.h"
#include "platform/UserDefaults.h"
#include "serial/PelloSerialPortManager.h"
#include "streamgen/StreamGenerator.h"
#include "support/LogCapture.h"
#include "support/Pty.h"
#include "support/TempDir.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::test {

/// A virtual headset: a pseudo-terminal device that streams the generator's packets at the
/// headset's rate, and can be unplugged or held by another program.
class PtyHeadset {
public:
    /// Opens the pair (raw line) and links the slave into `directory` as tty.<name>.
    PtyHeadset(const std::filesystem::path& directory, std::string name);
    /// Stops streaming, removes the link and closes both ends.
    ~PtyHeadset();
    PtyHeadset(const PtyHeadset&) = delete;
    PtyHeadset& operator=(const PtyHeadset&) = delete;

    /// The device's name as the manager lists it.
    const std::string& name() const { return device_.name(); }
    /// Writes `bytes` to the master (what the headset sends); false when it could not.
    bool send(const std::vector<std::uint8_t>& bytes);
    /// Streams the generator's packets at the headset's rate (512 raw packets a second, one
    /// write per packet) from a thread of its own until stopStreaming().
    void startStreaming(const StreamOptions& options);
    /// Ends the stream; returns the raw packets sent.
    std::uint64_t stopStreaming();
    /// Takes the device away: removes the link and closes the master, as an unplugging does.
    void unplug();
    /// Takes the device's exclusive lock, so every other open of it fails, until the headset is
    /// destroyed.
    void holdLock();

private:
    PtyDevice device_;                   ///< the pseudo-terminal named in the device directory
    UniqueFd lockFd_;                    ///< a second open of the slave holding its flock
    std::atomic<bool> streaming_{false}; ///< the streaming thread runs on
    std::atomic<std::uint64_t> sent_{0}; ///< raw packets written
    std::thread streamer_;               ///< writes the paced stream
};

/// A link delegate that keeps everything it is told, with the thread it was told on.
class RecordingDelegate final : public VantrelPelloDelegate {
public:
    /// What kind of notice an event was.
    enum class Kind { Connect, Removed, Error, Disconnect };
    /// One notice other than a batch.
    struct Event {
        Kind kind;              ///< which notice
        std::string name;       ///< the port name of a Connect
        std::int32_t code = -1; ///< the code of an Error
        std::thread::id thread; ///< where it ran
        bool onMainThread;      ///< whether that was the main thread
    };

    void dataReceived(const ReadingBatch& data) override;
    void accessoryWasRemovedFromSystem() override;
    void accessoryDidConnect(const std::string& portName) override;
    void accessoryError(std::int32_t code) override;
    void accessoryDidDisconnect() override;

    /// Notices so far, in arrival order.
    std::vector<Event> events() const;
    /// How many events of `kind` (and, for errors, of `code`) arrived.
    std::size_t count(Kind kind, std::int32_t code = -1) const;
    /// Raw samples delivered so far, in delivery order.
    std::vector<int> rawSamples() const;
    /// Batches delivered so far.
    std::size_t batches() const;
    /// Threads that delivered batches.
    std::set<std::thread::id> batchThreads() const;
    /// Runs inside every dataReceived (while the link holds vantrel::lock).
    void setOnBatch(std::function<void(std::size_t batchIndex)> hook);

private:
    /// Appends one event.
    void add(Kind kind, std::string name, std::int32_t code);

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
    LinkFixture();
    ~LinkFixture();
    LinkFixture(const LinkFixture&) = delete;
    LinkFixture& operator=(const LinkFixture&) = delete;

    /// Adds a headset named `name` and waits until the manager lists it.
    PtyHeadset& addHeadset(const std::string& name);
    /// Runs the main run loop until `done` or the timeout; returns `done()`.
    static bool runMainUntil(const std::function<bool()>& done,
                             std::chrono::milliseconds timeout = std::chrono::seconds(5));
    /// Runs startAvailablePorts on a thread of its own while the main loop runs.
    void connectFromWorker();
    /// The defaults as a fresh process would read them from the file.
    std::optional<std::string> storedDefaultPort() const;

    TempDir devices;                    ///< the device directory
    TempDir config;                     ///< holds the defaults file
    LogCapture logs;                    ///< every log line, from before the link's creation
    UserDefaults defaults;              ///< where the link remembers its port
    PelloSerialPortManager manager;     ///< lists the device directory
    std::unique_ptr<VantrelPello> link; ///< the link under test
    std::shared_ptr<RecordingDelegate> delegate;       ///< its delegate
    std::vector<std::unique_ptr<PtyHeadset>> headsets; ///< headsets added
};

} // namespace vantrel::test
