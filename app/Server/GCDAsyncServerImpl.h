#pragma once

// The server's private state, shared by GCDAsyncServer and its connections; nothing outside
// app/Server includes this.

#include "Server/BlockPool.h"
#include "Server/GCDAsyncServer.h"
#include "Server/TcpPortSockets.h"
#include "platform/Thread.h"

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace relay {

namespace server_detail {

using Strand = asio::strand<asio::io_context::executor_type>;
using asio::ip::tcp;
/// A connection's socket, bound to the connection's own strand.
using StrandSocket = tcp::socket::rebind_executor<Strand>::other;

/// The kernel caps the backlog at net.core.somaxconn, so asking for more gets the system's
/// maximum; a burst of clients must not be dropped while they believe they are connected.
constexpr int kListenBacklog = 65535;

/// Bytes asked of the kernel per read; a client sends little, a block is one arrival.
constexpr std::size_t kReadChunk = 4096;

/// How long the listener waits before accepting again after a failed accept (EMFILE, ...).
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

/// How long accepting must go without running out of descriptors before the relay says the
/// stretch at the limit is over.
constexpr auto kDescriptorLimitQuiet = std::chrono::seconds(1);

/// How often a client that shut only its sending side is looked up again, to notice that its
/// program closed the connection while nothing was written to it.
constexpr auto kHalfClosedLookInterval = std::chrono::seconds(1);

/// Connections at once from which their departure hands the allocator's memory back.
constexpr std::size_t kTrimAfterPeak = 64;

/// What std::allocate_shared adds to an object in the same allocation (the counts, the
/// allocator), with room to spare.
constexpr std::size_t kControlBlockBytes = 64;

} // namespace server_detail

class ServerConnection;

struct GCDAsyncServer::Impl {
    explicit Impl(GCDAsyncServerSettings s)
        : settings(s), owners(std::make_shared<ClientOwnerPolicy>(::geteuid(), s.owners,
                                                                  s.listenOnAllAddresses)) {}

    /// Queues `task` on the global queue, counted so the destructor can wait for it.
    void postGlobal(std::function<void()> task);
    /// Notes an accepted client for the delegate and makes sure a task tells of it; on the
    /// socket queue.
    void queueArrival(std::string host, std::uint16_t port);
    /// Tells the delegate of the noted arrivals, in order, each round's arrivals sharing one
    /// probe answer, until none is left; one such task at a time, on the global queue.
    void tellArrivals();
    /// Binds the listeners; on the caller's thread.
    void bindListeners();
    /// Takes the service manager's listening sockets over in place of binding; on the
    /// caller's thread.
    void adoptListeners();
    /// Keeps `bound` as the listeners and tells `outcome` (its listening and port filled in
    /// here) to the settings' onListenOutcome.
    void useListeners(std::vector<asio::ip::tcp::acceptor> bound, ListenOutcome outcome);
    /// Issues the next accept on listener `index`; on the socket queue.
    void startAccept(std::size_t index);
    /// `socket:didAcceptNewSocket:`; on the socket queue.
    void didAccept(std::size_t index, const std::error_code& ec,
                   server_detail::StrandSocket socket);
    /// Whether the peer of a just accepted `socket` may be served by who owns its end; a
    /// refused one is closed here (and told in the log). On the socket queue.
    bool admits(server_detail::StrandSocket& socket, const asio::ip::tcp::endpoint& remote,
                const asio::ip::tcp::endpoint& local);
    /// A configured client sends nothing more: kept while a program of this machine still
    /// holds its end (it shut only its sending side), else closed at once, the departure. On
    /// the socket queue.
    void inputEnded(const std::shared_ptr<ServerConnection>& connection);
    /// Whether a program of this machine still holds the client's end of `connection`; a
    /// socket its program closed, one no longer there and one on another machine are not.
    /// On the socket queue.
    bool peerHoldsItsEnd(const ServerConnection& connection);
    /// Has lookAtHalfClosed run kHalfClosedLookInterval from now; on the socket queue.
    void armHalfClosedLook();
    /// Looks up each half-closed connection again and closes those whose client has closed;
    /// every kHalfClosedLookInterval while there are any. On the socket queue.
    void lookAtHalfClosed();
    /// `socketDidDisconnect:withError:` for a client connection; on the socket queue.
    void didDisconnect(const std::shared_ptr<ServerConnection>& connection);
    /// The read handler's work on one text: UTF-8, handshake, flags onto the connection.
    void examine(ServerConnection& connection, const std::string& text);
    /// Closes the listeners and lets go of the connections; on the socket queue.
    void stopOnSocketQueue();
    /// Body of each I/O thread: runs `io` until it stops, past handlers that throw.
    void runIo();
    /// Runs `work` on the socket queue and waits for it (inline when already there); what the
    /// work throws is thrown here.
    void runOnSocketQueue(const std::function<void()>& work);
    /// Stops everything and waits for the threads and tasks; once.
    void shutdown();

    GCDAsyncServerSettings settings;           ///< fixed at creation
    std::shared_ptr<ClientOwnerPolicy> owners; ///< whose programs are served; the probe's too
    SocketOwnerQuery ownerQuery;               ///< asks for owners; on the socket queue only

    asio::io_context io; ///< the socket library's event loop; connections and listeners use it
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()}; ///< keeps
                                                                                        ///< run()
    server_detail::Strand socketQueue{
        asio::make_strand(io)};             ///< serial queue of every server callback
    std::vector<vantrel::Thread> ioThreads; ///< run `io`
    std::vector<asio::ip::tcp::acceptor>
        acceptors; ///< touched only on the socket queue once listening
    std::vector<std::unique_ptr<asio::steady_timer>>
        acceptRetries; ///< per listener: re-arms its accepting after a failure
    /// Ticks while connections are half-closed; one timer for all of them, on the socket queue.
    asio::steady_timer halfClosedLook{socketQueue};
    /// Connections whose client shut its sending side while its program holds its end (socket
    /// queue only).
    std::vector<std::weak_ptr<ServerConnection>> halfClosed;
    /// Per listener: its last accept failed for want of a descriptor (socket queue).
    std::vector<bool> waitingForDescriptor;
    bool atDescriptorLimit = false; ///< accepting failed for want of descriptors (socket queue)
    std::chrono::steady_clock::time_point lastDescriptorFailure; ///< the last such failure

    mutable std::mutex addressMutex;         ///< guards boundAddresses
    std::vector<std::string> boundAddresses; ///< "address:port" of each listener
    std::atomic<std::uint16_t> boundPort{0}; ///< port listened on, 0 when not
    std::atomic<bool> listening{false};      ///< listeners open

    /// Where the connections live (with their control blocks), so that a crowd's memory goes
    /// back to the system when it leaves; set before the I/O threads start.
    std::shared_ptr<BlockPool> connectionMemory;

    mutable std::mutex listMutex;                        ///< the connection list's lock
    std::vector<std::shared_ptr<ServerConnection>> list; ///< ConnectedSockets
    std::atomic<std::int32_t> acceptCount{0};            ///< accepted minus closed
    std::size_t connectionsPeak = 0; ///< most connections since memory was last handed back

    /// A client accepted and not yet told of.
    struct Arrival {
        std::string host;       ///< remote address text
        std::uint16_t port = 0; ///< remote port
    };
    std::mutex arrivalsMutex;      ///< guards arrivals and tellingArrivals
    std::vector<Arrival> arrivals; ///< in order of acceptance
    bool tellingArrivals = false;  ///< a tellArrivals task is queued or running

    std::atomic<GCDAsyncServerDelegate*> delegate{nullptr}; ///< the coordinator, or none
    std::atomic<bool> isFormatJson{false};                  ///< working value
    std::atomic<bool> rawEnabled{false};                    ///< working value
    std::atomic<bool> isVRXClient{false};                   ///< working value

    std::atomic<bool> stopping{false}; ///< set by shutdown: queued tasks do nothing more
    std::mutex tasksMutex;             ///< guards pendingTasks
    std::condition_variable tasksDone; ///< signalled when pendingTasks reaches 0
    std::size_t pendingTasks = 0;      ///< global-queue tasks queued and not finished
    std::once_flag shutdownOnce;       ///< shutdown runs once
};

} // namespace relay
