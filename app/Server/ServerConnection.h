#pragma once

// A client connection of GCDAsyncServer; private to app/Server like the server's state.

#include "Server/ClientInputFramer.h"
#include "Server/FifoQueue.h"
#include "Server/GCDAsyncServerImpl.h"

#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace relay {

/// One client connection: reads on its own strand (one wait for input outstanding, the bytes
/// read into the strand thread's stack, so an idle connection holds no read buffer), hands
/// what arrives to an ordered handshake on the global queue, writes its queue in order with
/// gathered sends: from the writing thread while the socket takes them at once, else from the
/// strand.
class ServerConnection final : public ClientConnection {
    using Strand = server_detail::Strand;
    using StrandSocket = server_detail::StrandSocket;
    using tcp = asio::ip::tcp;

public:
    ServerConnection(GCDAsyncServer::Impl& server, StrandSocket socket, tcp::endpoint remote,
                     tcp::endpoint local);

    void queueDataWithTimeoutTag(Data data, double timeout, long tag) override;
    void sendQueuedData() override;
    std::string connectedHost() const override { return host_; }
    std::uint16_t connectedPort() const override { return peer_.port; }
    std::uint16_t localPort() const override { return relayEnd_.port; }
    std::size_t queuedOutputBytes() const override {
        return queuedBytes_.load(std::memory_order_relaxed);
    }
    bool isDisconnected() const override { return closed_.load(std::memory_order_acquire); }
    void disconnect() override { closeBecause({}); }

    /// Issues the first read.
    void start();
    /// Closes without telling the server's delegate (the server is stopping).
    void detach();
    /// Whether the server let go of this connection before it closed.
    bool detached() const { return detached_.load(std::memory_order_acquire); }
    /// Runs the handshake over every text that has arrived, in order; on the global queue.
    void process();
    /// Whether this is the first handshake text of the connection the relay did not
    /// understand: true once, so a client repeating itself cannot fill the log.
    bool firstMisunderstanding() {
        return !misunderstood_.exchange(true, std::memory_order_acq_rel);
    }
    /// The client's end of the connection.
    const TcpEndpoint& peer() const { return peer_; }
    /// The relay's end of the connection.
    const TcpEndpoint& relayEnd() const { return relayEnd_; }

private:
    std::shared_ptr<ServerConnection> self();
    /// Keeps exactly one wait for input outstanding; on the strand.
    void doRead();
    /// Input is waiting (or the wait failed): reads one arrival; on the strand.
    void didBecomeReadable(const std::error_code& ec);
    /// One arrival; on the strand.
    void didRead(const std::error_code& ec, std::string_view bytes);
    /// The client will send nothing more. A configured client that only shut its sending
    /// side (`shutdown(SHUT_WR)` after its configuration, `nc -N`) may still read: it is
    /// served until it closes. An end of input is also how a closed connection looks until
    /// something is written to it, so the server asks the kernel which of the two it is. One
    /// that never configured itself wants nothing: that is the departure. On the strand.
    void endOfInput();
    /// The decision of endOfInput, once the handshake has seen everything that arrived.
    void keepOrCloseAtEndOfInput();
    /// Sends everything queued as one gathered write; on the strand.
    void doWrite();
    /// With writeMutex_ held: forgets the first `sent` bytes of the queue.
    void dropQueuedLocked(std::size_t sent);
    /// Removes the first `sent` bytes from buffers_.
    void dropSent(std::size_t sent);
    /// The in-flight bytes are with the kernel; on the strand.
    void didWrite();
    /// Closes once, logs why when there is a reason, and starts the server's disconnect path.
    void closeBecause(const std::string& reason);

    /// Buffers one gathered send takes at most.
    static constexpr std::size_t kMaxGathered = 64;

    GCDAsyncServer::Impl& server_;      ///< outlives every handler and task of the connection
    StrandSocket socket_;               ///< used only on strand_
    const int fd_;                      ///< socket_'s descriptor, for sends from other threads
    Strand strand_;                     ///< the connection's own serial line of I/O
    const std::string host_;            ///< remote address text
    const TcpEndpoint peer_;            ///< the client's end
    const TcpEndpoint relayEnd_;        ///< the relay's end
    std::atomic<bool> closed_{false};   ///< closing or closed: writes are dropped
    std::atomic<bool> detached_{false}; ///< the server stopped: no delegate call

    std::atomic<bool> misunderstood_{false}; ///< a text not understood has been logged

    std::mutex inputMutex_;    ///< guards framer_, processing_, readPaused_, inputEnded_
    ClientInputFramer framer_; ///< cuts arrivals into blocks or lines
    bool processing_ = false;  ///< a handshake task is queued or running
    bool readPaused_ = false;  ///< reading waits for the handshake to catch up
    bool inputEnded_ = false;  ///< the client shut its sending side (or closed)

    std::mutex writeMutex_;                   ///< guards the four fields below
    FifoQueue<Data> queue_;                   ///< writes not yet handed to the kernel
    std::size_t frontSent_ = 0;               ///< bytes of queue_.front() already sent
    bool writing_ = false;                    ///< the strand's doWrite is queued or under way
    bool socketClosed_ = false;               ///< the strand has closed (or is closing) fd_
    std::atomic<std::size_t> queuedBytes_{0}; ///< queued plus in-flight bytes
    std::vector<Data> inflight_;              ///< being sent (strand only)
    std::vector<asio::const_buffer> buffers_; ///< what is left of inflight_ (strand only)
    std::size_t inflightBytes_ = 0;           ///< total of inflight_ (strand only)
};

} // namespace relay
