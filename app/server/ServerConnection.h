#pragma once

// A client connection of ClientServer; private to app/server like the server's state.

#include "server/ClientInputFramer.h"
#include "server/ClientServerImpl.h"
#include "server/FifoQueue.h"

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

namespace relay {

/// One client's session on the server's loop: one wait for input outstanding (the bytes read
/// onto the loop's stack, so an idle connection holds no read buffer), the handshake on what
/// arrives, and a bounded write queue with at most one write in flight, sent with gathered
/// sends. Everything but the ClientConnection members runs on the loop; those hand their work
/// to the loop when called elsewhere.
class ServerConnection final : public ClientConnection {
    using tcp = asio::ip::tcp;

public:
    ServerConnection(std::shared_ptr<ClientServer::Impl> server, tcp::socket socket,
                     tcp::endpoint remote, tcp::endpoint local);

    void queueDataWithTimeoutTag(Data data, double timeout, long tag) override;
    void sendQueuedData() override;
    std::string connectedHost() const override { return host_; }
    std::uint16_t connectedPort() const override { return peer_.port; }
    std::uint16_t localPort() const override { return relayEnd_.port; }
    std::size_t queuedOutputBytes() const override {
        return queuedBytes_.load(std::memory_order_relaxed);
    }
    bool isDisconnected() const override { return closed_.load(std::memory_order_acquire); }
    void disconnect() override;

    /// Issues the first wait for input.
    void start();
    /// Closes without telling the server's delegate (the server is stopping).
    void detach();
    /// Whether the server let go of this connection before it closed.
    bool detached() const { return detached_; }
    /// Queues `data` behind earlier writes, to be sent once the loop's handler that wrote it
    /// is done (the server's flushSoon): what several handlers write meanwhile goes out in one
    /// gathered send. Drops it when the connection is closed, and closes the connection when
    /// the queue would pass its bound.
    void deliver(Data data);
    /// The queueing of deliver without the send: true when the connection now waits for a
    /// flush that was not due yet, so that a caller queueing many writes flushes each
    /// connection once. `counted`: queuedOutputBytes includes it already (staged by another
    /// thread).
    bool enqueue(Data data, bool counted);
    /// Sends what enqueue queued, unless a write is in flight already (it takes it along).
    void flush();
    /// Whether this is the first handshake text of the connection the relay did not
    /// understand: true once, so a client repeating itself cannot fill the log.
    bool firstMisunderstanding() { return !std::exchange(misunderstood_, true); }
    /// The client's end of the connection.
    const TcpEndpoint& peer() const { return peer_; }
    /// The relay's end of the connection.
    const TcpEndpoint& relayEnd() const { return relayEnd_; }
    /// Closes once, logs why when there is a reason, and starts the server's disconnect path.
    void closeBecause(const std::string& reason);

private:
    std::shared_ptr<ServerConnection> self();
    /// Keeps exactly one wait for input outstanding.
    void awaitInput();
    /// Input is waiting (or the wait failed): reads one arrival.
    void didBecomeReadable(const std::error_code& ec);
    /// Runs the handshake over every text that has arrived, in order.
    void examineArrivals();
    /// The client will send nothing more. A configured client that only shut its sending
    /// side (`shutdown(SHUT_WR)` after its configuration, `nc -N`) may still read: it is
    /// served until it closes. An end of input is also how a closed connection looks until
    /// something is written to it, so the server asks the kernel which of the two it is. One
    /// that never configured itself wants nothing: that is the departure.
    void endOfInput();
    /// Hands the kernel as much of the queue as it takes now, gathered; when it takes no more,
    /// waits for room (the one write in flight) and goes on from there.
    void sendQueued();
    /// Forgets the first `sent` bytes of the queue.
    void dropSent(std::size_t sent);

    /// Buffers one gathered send takes at most.
    static constexpr std::size_t kMaxGathered = 64;

    const std::shared_ptr<ClientServer::Impl> server_; ///< the server's state, kept alive
    tcp::socket socket_;                               ///< the client's socket
    const std::string host_;                           ///< remote address text
    const TcpEndpoint peer_;                           ///< the client's end
    const TcpEndpoint relayEnd_;                       ///< the relay's end
    std::atomic<bool> closed_{false};                  ///< closing or closed: writes are dropped
    bool detached_ = false;                            ///< the server stopped: no delegate call
    bool misunderstood_ = false;                       ///< a text not understood has been logged

    ClientInputFramer framer_; ///< cuts arrivals into blocks or lines

    FifoQueue<Data> queue_;       ///< writes not yet taken by the kernel
    std::size_t frontSent_ = 0;   ///< bytes of queue_.front() already sent
    bool waitingForRoom_ = false; ///< the write in flight: a wait for room
    bool flushPending_ = false;   ///< enqueued and not flushed yet
    /// Bytes queued or staged for the loop and not yet taken by the kernel.
    std::atomic<std::size_t> queuedBytes_{0};
};

} // namespace relay
