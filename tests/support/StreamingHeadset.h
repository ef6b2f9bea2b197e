#pragma once

#include "platform/UniqueFd.h"
#include "streamgen/StreamGenerator.h"
#include "support/Pty.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::test {

/// A virtual headset on a pseudo-terminal named in a device directory: streams the
/// generator's packets at the headset's rate (512 raw packets a second, one write per packet)
/// from a thread of its own, and can fall silent, be unplugged or be held by another program.
/// The test's thread drives it.
class StreamingHeadset {
public:
    /// Called on the streaming thread just before raw packet `index` (from 0) is written.
    using RawHook = std::function<void(std::uint64_t index)>;

    /// Opens the pair and links the slave into `directory` as tty.<name>.
    StreamingHeadset(const std::filesystem::path& directory, std::string name);
    /// Stops streaming and gives up the lock; removes the link and closes both ends.
    ~StreamingHeadset();
    StreamingHeadset(const StreamingHeadset&) = delete;
    StreamingHeadset& operator=(const StreamingHeadset&) = delete;

    /// The device's name as the manager lists it.
    const std::string& name() const { return pty_.name(); }
    /// The pty pair.
    PtyDevice& pty() { return pty_; }
    /// Writes `bytes` to the master (what the headset sends); false when it could not, or the
    /// port has not taken them within 200 ms.
    bool send(const std::vector<std::uint8_t>& bytes);
    /// Streams the generator's packets until stopStreaming() (or a write fails).
    void startStreaming(const StreamOptions& options, RawHook beforeRaw = {});
    /// Falls silent; returns the raw packets this stream wrote.
    std::uint64_t stopStreaming();
    /// Raw packets the current (or last) stream wrote so far.
    std::uint64_t rawSent() const { return sent_.load(); }
    /// Takes the device away: removes the link and closes the master, as an unplugging does.
    void unplug();
    /// Takes the device's exclusive lock, so every other open of it fails (true), or gives it
    /// up (false).
    void setLocked(bool locked);

private:
    PtyDevice pty_;                      ///< the pseudo-terminal named in the device directory
    UniqueFd lockFd_;                    ///< a second open of the slave holding its flock
    std::atomic<bool> streaming_{false}; ///< the streaming thread runs on
    std::atomic<std::uint64_t> sent_{0}; ///< raw packets written by the stream
    std::thread streamer_;               ///< writes the paced stream
};

} // namespace vantrel::test
