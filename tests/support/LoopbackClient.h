#pragma once

#include "platform/UniqueFd.h"
#include "relayworld/Loopback.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel::test {

/// A loopback port nobody listens on at the moment of asking (another program may take it
/// before the caller does); throws when none can be had.
std::uint16_t freeLoopbackPort();

/// A blocking client of the relay on loopback that keeps what it reads. One thread uses it.
class LoopbackClient {
public:
    /// Connects to `port`; connected() tells whether that worked.
    explicit LoopbackClient(std::uint16_t port, const relayworld::LoopbackOptions& options = {});
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    /// Whether the connection was made (and not closed here).
    bool connected() const { return static_cast<bool>(fd_); }
    /// The socket (-1 after close()).
    int fd() const { return fd_.get(); }
    /// This client's own port.
    std::uint16_t localPort() const;
    /// Sends bytes; false when the connection is gone.
    bool send(std::string_view bytes);
    /// Sends the configuration object with raw output on or off.
    bool configure(bool raw);
    /// Reads what arrives until `done(received())` holds or `timeout` passes (or the peer
    /// closes); returns done's last answer.
    template <class Pred> bool readUntil(Pred done, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done(received_)) {
            if (!readSome(deadline)) {
                return done(received_);
            }
        }
        return true;
    }
    /// Reads until at least `count` bytes came in all, the peer closes or `timeout` passes.
    const std::string& receive(std::size_t count,
                               std::chrono::milliseconds timeout = std::chrono::seconds(5));
    /// Reads for `duration` (or until the peer closes).
    const std::string& readFor(std::chrono::milliseconds duration);
    /// Waits up to `timeout` for the peer to close, forgetting what it sends; true when it did.
    bool waitForEnd(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    /// Everything received so far.
    const std::string& received() const { return received_; }
    /// Forgets what was received.
    void clear() { received_.clear(); }
    /// Whether the peer closed the connection (or it failed).
    bool closedByPeer() const { return closed_; }
    /// Closes the connection.
    void close() { fd_.reset(); }

private:
    /// One read, waiting at most until `deadline`; false at the deadline or end of stream.
    bool readSome(std::chrono::steady_clock::time_point deadline);

    UniqueFd fd_;          ///< the socket
    std::string received_; ///< bytes read so far
    bool closed_ = false;  ///< end of stream or an error seen
};

} // namespace vantrel::test
