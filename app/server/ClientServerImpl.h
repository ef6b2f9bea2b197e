#pragma once

// The server's private state, shared by ClientServer and its connections; nothing outside
// app/server includes this.

#include "platform/EventLoop.h"
#include "server/BlockPool.h"
#include "server/ClientServer.h"
#include "server/TcpPortSockets.h"

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace relay {

namespace server_detail {

using asio::ip::tcp;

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

/// Everything below marked "loop" is touched on the server's loop only. The loop's handlers
/// hold the state by shared pointer, so it outlives the last of them.
struct ClientServer::Impl : std::enable_shared_from_this<ClientServer::Impl> {
    explicit Impl(ClientServerSettings s);

    /// Runs `work` on the loop and waits for it (inline when already there); what the work
    /// throws is thrown here.
    void runOnLoop(const std::function<void()>& work);

    /// An arrival or a departure for the delegate.
    struct Notice {
        bool arrival = true;      ///< else a departure
        std::string host;         ///< arrival: remote address text
        std::uint16_t port = 0;   ///< arrival: remote port
        bool listEmptied = false; ///< departure: it left the list empty
    };
    /// Queues `notice` for the delegate and has it told on the loop's next turn; loop.
    void queueNotice(Notice notice);
    /// Tells the delegate of the queued notices, in order, until none is left or one waits for
    /// the probe's answer, which goes on telling when it comes. Consecutive arrivals queued when
    /// their question is asked share one round; a departure that left the list empty waits for
    /// an answer asked after it. Loop.
    void tellNotices();
    /// Asks the probe's question (through the settings' holdProbe when there is one) and hands
    /// its count to `answer` on the loop, never before this returns; loop.
    void askProbe(std::function<void(int)> answer);

    /// Binds the listeners; loop.
    void bindListeners();
    /// Takes the service manager's listening sockets over in place of binding; loop.
    void adoptListeners();
    /// Keeps `bound` as the listeners and tells `outcome` (its listening and port filled in
    /// here) to the settings' onListenOutcome; loop.
    void useListeners(std::vector<asio::ip::tcp::acceptor> bound, ListenOutcome outcome);
    /// Issues the next accept on listener `index`; loop.
    void startAccept(std::size_t index);
    /// `socket:didAcceptNewSocket:`; loop.
    void didAccept(std::size_t index, const std::error_code& ec, asio::ip::tcp::socket socket);
    /// Whether the peer of a just accepted `socket` may be served by who owns its end; a
    /// refused one is closed here (and told in the log). Loop.
    bool admits(asio::ip::tcp::socket& socket, const asio::ip::tcp::endpoint& remote,
                const asio::ip::tcp::endpoint& local);
    /// A configured client sends nothing more: kept while a program of this machine still
    /// holds its end (it shut only its sending side), else closed at once, the departure. Loop.
    void inputEnded(const std::shared_ptr<ServerConnection>& connection);
    /// Whether a program of this machine still holds the client's end of `connection`; a
    /// socket its program closed, one no longer there and one on another machine are not.
    /// Loop.
    bool peerHoldsItsEnd(const ServerConnection& connection);
    /// Has lookAtHalfClosed run kHalfClosedLookInterval from now; loop.
    void armHalfClosedLook();
    /// Looks up each half-closed connection again and closes those whose client has closed;
    /// every kHalfClosedLookInterval while there are any. Loop.
    void lookAtHalfClosed();
    /// `socketDidDisconnect:withError:` for a client connection; loop.
    void didDisconnect(const std::shared_ptr<ServerConnection>& connection);
    /// The read handler's work on one text: UTF-8, handshake, flags onto the connection. Loop.
    void examine(ServerConnection& connection, const std::string& text);

    /// Holds `data` for `connection` until the loop takes it (takeStaged); another thread.
    void stage(std::shared_ptr<ServerConnection> connection, ClientConnection::Data data);
    /// Makes sure the loop takes what is staged; another thread.
    void handOverStaged();
    /// Delivers what other threads staged, in the order they staged it; loop.
    void takeStaged();
    /// Has `connection` flushed on the loop's next turn, with every other connection written
    /// to meanwhile; loop. While the loop is busy, more is written before the flush, and each
    /// client still costs one send per flush: the sends per second follow what the loop can do
    /// instead of the readings per second.
    void flushSoon(std::shared_ptr<ServerConnection> connection);

    /// Closes the listeners and lets go of the connections; loop.
    void stopOnLoop();
    /// Stops everything; once.
    void shutdown();

    vantrel::EventLoop& loop;                  ///< where the sockets and timers live
    ClientServerSettings settings;             ///< fixed at creation
    std::shared_ptr<ClientOwnerPolicy> owners; ///< whose programs are served; the probe's too
    SocketOwnerQuery ownerQuery;               ///< asks for owners; loop
    /// The probe's questions to the kernel, asked on the loop.
    std::shared_ptr<PortConnectionsQuery> connectionsQuery;

    std::vector<asio::ip::tcp::acceptor> acceptors; ///< loop once listening
    /// Per listener: re-arms its accepting after a failure; loop.
    std::vector<std::unique_ptr<asio::steady_timer>> acceptRetries;
    /// Ticks while connections are half-closed; one timer for all of them; loop.
    asio::steady_timer halfClosedLook;
    /// Connections whose client shut its sending side while its program holds its end; loop.
    std::vector<std::weak_ptr<ServerConnection>> halfClosed;
    /// Per listener: its last accept failed for want of a descriptor; loop.
    std::vector<bool> waitingForDescriptor;
    bool atDescriptorLimit = false; ///< accepting failed for want of descriptors; loop
    std::chrono::steady_clock::time_point lastDescriptorFailure; ///< the last such failure

    mutable std::mutex addressMutex;         ///< guards boundAddresses
    std::vector<std::string> boundAddresses; ///< "address:port" of each listener
    std::atomic<std::uint16_t> boundPort{0}; ///< port listened on, 0 when not
    std::atomic<bool> listening{false};      ///< listeners open

    /// Where the connections live (with their control blocks), so that a crowd's memory goes
    /// back to the system when it leaves.
    std::shared_ptr<BlockPool> connectionMemory;

    /// Held by the loop while it changes the list and by readers on other threads; the loop
    /// reads the list without it.
    mutable std::mutex listMutex;
    std::vector<std::shared_ptr<ClientConnection>> list; ///< ConnectedSockets; changed on the loop
    std::atomic<std::int32_t> acceptCount{0};            ///< accepted minus closed
    std::size_t connectionsPeak = 0; ///< most connections since memory was last handed back

    /// Bytes another thread wrote to a connection, waiting for the loop.
    struct Staged {
        std::shared_ptr<ServerConnection> connection; ///< whose
        ClientConnection::Data data;                  ///< what
    };
    std::mutex stagedMutex;             ///< guards staged and stagedHandedOver
    std::vector<Staged> staged;         ///< in the order they were written
    bool stagedHandedOver = false;      ///< a task to take them is queued on the loop
    std::atomic<bool> anyStaged{false}; ///< staged is not empty
    bool takingStaged = false;          ///< takeStaged is delivering; loop
    /// Connections written to on the loop since the last flush; loop.
    std::vector<std::shared_ptr<ServerConnection>> unflushed;

    std::deque<Notice> notices; ///< in the order the loop saw them; loop
    bool tellingQueued = false; ///< a tellNotices is posted to the loop; loop
    bool awaitingProbe = false; ///< the front notice waits for the probe's answer; loop

    std::atomic<ClientServerDelegate*> delegate{nullptr}; ///< the coordinator, or none

    /// Set by shutdown: probe answers still on their way and queued notices tell nothing more.
    std::atomic<bool> stopping{false};
    std::once_flag shutdownOnce; ///< shutdown runs once
};

} // namespace relay
