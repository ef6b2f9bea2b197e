#pragma once

#include "server/ClientConnection.h"
#include "server/ClientOwnerPolicy.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vantrel {
class EventLoop;
} // namespace vantrel

namespace relay {

class PortConnectionsQuery;

/// Arrivals that the server tells its delegate of together, one after the other. They share
/// one answer of the connected-application probe, asked of the kernel after every one of them
/// was accepted and before the first is told. A burst of a thousand clients so costs a few
/// walks of the kernel's connection table instead of one for each.
class ArrivalRound {
public:
    /// A round that asks the probe when its first arrival wants the answer.
    ArrivalRound() = default;
    /// A round whose probe answer, `count`, is gathered already.
    explicit ArrivalRound(int count) : count_(count) {}

    /// ClientServer::otherClientsConnected for this round's arrivals: the round's answer
    /// (asked now when none was gathered); each call logs "outputstring = %d".
    bool otherClientsConnected();

private:
    std::optional<int> count_; ///< the probe's count, once asked
};

/// What the server tells the coordinator about client arrivals and departures. Arrivals and
/// departures are told one at a time, in the order the server saw them, on the server's loop,
/// so a notice must not block. What takes time, the probe's answer, is asked before a notice
/// is told and waited for as any socket is: meanwhile the loop goes on accepting and serving,
/// and what happens meanwhile is told after it.
class ClientServerDelegate {
public:
    virtual ~ClientServerDelegate() = default;
    /// A client was accepted.
    virtual void addedClient() = 0;
    /// The same for a client told of in `round`, whose probe answer it shares with the other
    /// arrivals of the round; this is the call the server makes, one arrival at a time.
    /// By default addedClient().
    virtual void addedClientInRound(ArrivalRound& round) {
        (void)round;
        addedClient();
    }
    /// A client's text was a configuration object and its flags are set; called on the server's
    /// loop, in the order of the client's texts, so it must not block. By default nothing.
    virtual void clientConfigured(ClientConnection& connection) { (void)connection; }
    /// A client left and the relay is still in use; told once the connection is off the list.
    virtual void clientClosed() = 0;
    /// The last client left and the probe, asked after the departure, sees no application;
    /// told as clientClosed is.
    virtual void finalConnectionClosed() = 0;
};

/// What came of binding the listeners: the addresses that listen and those that could not.
struct ListenOutcome {
    /// One address that could not be served, and why.
    struct Failure {
        std::string address;   ///< "127.0.0.1:P", "[::1]:P"
        std::error_code error; ///< why
        bool taken = false;    ///< another program holds the address
    };
    std::uint16_t port = 0;             ///< the port listened on (0 when nothing listens)
    std::vector<std::string> listening; ///< the addresses that listen
    std::vector<Failure> failures;      ///< the others
};

/// Settings of the client server; the defaults are the relay's own.
struct ClientServerSettings {
    /// TCP port to listen on; 0 picks a free one (see ClientServer::listeningPort).
    std::uint16_t port = 13854;
    /// Listen on every local address instead of 127.0.0.1 and ::1 only.
    bool listenOnAllAddresses = false;
    /// Whose programs are served besides the server's own user and root. A connection of
    /// another user (or one whose owner cannot be found) is closed at acceptance, before a
    /// byte is written or a delegate hears of it, and the probe does not count it.
    ClientOwnerRules owners;
    /// A configured client's line longer than this without CR LF closes its connection.
    std::size_t maxLineLength = 64 * 1024;
    /// More output than this queued for a client that does not read closes its connection.
    std::size_t maxQueuedOutput = 4 * 1024 * 1024;
    /// Longest unfinished object an unconfigured client's block may carry into its next one.
    std::size_t maxCarriedBlock = 4 * 1024;
    /// The loop the listeners and connections run on; nullptr for the core loop. A loop given
    /// must run, and outlive the server.
    vantrel::EventLoop* loop = nullptr;
    /// Told once, on the server's loop, what startListenPort could bind (may be empty).
    std::function<void(const ListenOutcome&)> onListenOutcome;
    /// Takes each of the probe's questions before it is asked, on the server's loop; the
    /// question is asked by calling what it is given, on that loop, at once or later. Empty
    /// asks at once. Tests hold the probe's answers back with it.
    std::function<void(std::function<void()> question)> holdProbe;
    /// Listening sockets handed over by the service manager (ClientServer::
    /// socketsFromServiceManager). When there are any, startListenPort serves on them alone and
    /// binds nothing: `port` and `listenOnAllAddresses` choose no address then (the latter
    /// still decides whether peers of other machines are served). The server owns them from
    /// startListenPort on; one that is no listening TCP socket is told as a failure.
    std::vector<int> listenSockets;
};

/// The relay's TCP server: listener, ordered connection list with its counter, configuration
/// handshake of every client, and the delegate calls on arrivals and departures. The listeners
/// and every connection live on one event loop (the settings' loop): accepting, reading,
/// the handshake and every write to a client happen there, one writer per socket. Calls from
/// other threads are handed to the loop.
class ClientServer {
public:
    /// A server with the default settings; not listening yet.
    ClientServer();
    /// A server with `settings`; not listening yet.
    explicit ClientServer(ClientServerSettings settings);
    /// Stops listening and drops the connections; no delegate call comes after it. Not on the
    /// server's loop.
    ~ClientServer();
    ClientServer(const ClientServer&) = delete;
    ClientServer& operator=(const ClientServer&) = delete;

    /// Logs "TCP port is %d" and starts listening; a failure is logged and the server runs on.
    /// What it could bind goes to the settings' onListenOutcome. Listening (or not) when it
    /// returns; waits for the loop when called elsewhere.
    void startListenPort();
    /// The listening sockets systemd's socket activation passed to this process (LISTEN_FDS),
    /// taken out of the environment so that no program the relay starts takes them too.
    /// Call it before the process starts threads (it changes the environment); empty when
    /// none were passed.
    static std::vector<int> socketsFromServiceManager();
    /// Closes the listener and empties the list (its connections are closed without delegate
    /// calls); logs "Stop to listen TCP port %d.". Callable from any thread.
    void stop();
    /// What the destructor does, ahead of it: stops listening and drops the connections; no
    /// delegate call comes after it. Runs once; not on the server's loop.
    void shutdown();
    /// The port actually listened on, 0 when not listening.
    std::uint16_t listeningPort() const;
    /// The local addresses being listened on, as "address:port" texts (tests and diagnostics).
    std::vector<std::string> listeningAddresses() const;

    /// The delegate, or nullptr.
    ClientServerDelegate* delegate() const;
    /// Sets the delegate (non-owning; it must outlive the server).
    void setDelegate(ClientServerDelegate* delegate);
    /// Connections accepted minus connections closed.
    std::int32_t acceptCount() const;
    /// A snapshot of the open connections in order of acceptance, taken under the list lock,
    /// which the loop holds only to change the list.
    std::vector<std::shared_ptr<ClientConnection>> ConnectedSockets() const;
    /// The open connections in order of acceptance, read in place: on the server's loop only,
    /// where the list alone changes, so reading it there takes no lock and makes no copy. The
    /// list changes in a later handler of the loop, never while the caller's handler runs.
    const std::vector<std::shared_ptr<ClientConnection>>& connectionsOnLoop() const;
    /// Whether the caller runs on the server's loop.
    bool runsOnLoop() const;
    /// Calls `visit` with each open connection in order of acceptance: in place on the server's
    /// loop, on a snapshot elsewhere.
    template <class Visit> void forEachConnection(Visit&& visit) const {
        if (runsOnLoop()) {
            for (const auto& connection : connectionsOnLoop()) {
                visit(connection);
            }
            return;
        }
        for (const auto& connection : ConnectedSockets()) {
            visit(connection);
        }
    }

    /// Whether another application still holds a connection to the relay's port, by the
    /// system's TCP connections (ends of open connections of the port, less one); logs
    /// "outputstring = %d". Callable from any thread; the kernel is asked on the loop of the
    /// server that set the probe's settings, and a caller elsewhere waits for its answer. On
    /// that loop the kernel is asked directly (the server's own notices ask without waiting).
    static bool otherClientsConnected();
    /// Where the probe reads its tables and which port it counts. startListenPort points the
    /// port at the one it listens on; tests point the paths at fixture copies.
    struct ProbeSettings {
        std::uint16_t port = 13854;                   ///< the relay's port
        std::string tcpTablePath = "/proc/net/tcp";   ///< IPv4 table (the kernel's: asked directly)
        std::string tcp6TablePath = "/proc/net/tcp6"; ///< IPv6 table (IPv4-mapped rows too)
        /// Counts only the clients this would serve (all when empty); set by startListenPort.
        std::shared_ptr<const ClientOwnerPolicy> owners{};
        /// Asks the kernel on a server's loop; set by startListenPort. Without it (or once the
        /// server is gone) the caller asks the kernel itself.
        std::weak_ptr<PortConnectionsQuery> kernel{};
    };
    /// Replaces the probe's settings.
    static void setProbeSettings(ProbeSettings settings);
    /// The probe's current settings.
    static ProbeSettings probeSettings();

    /// The server's state, opaque outside its implementation.
    struct Impl;

private:
    std::shared_ptr<Impl> impl_; ///< state shared with the server's queued tasks
};

} // namespace relay
