#pragma once

#include "platform/UniqueFd.h"

#include <asio/posix/stream_descriptor.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/types.h>
#include <system_error>
#include <vector>

namespace vantrel {
class EventLoop;
} // namespace vantrel

namespace relay {

/// One TCP socket of the machine as the kernel reports it.
struct TcpPortSocket {
    int family = 0;                        ///< AF_INET or AF_INET6
    std::array<std::uint8_t, 16> local{};  ///< local address, network order (IPv4: 4 bytes)
    std::array<std::uint8_t, 16> remote{}; ///< remote address, network order
    std::uint16_t localPort = 0;           ///< host order
    std::uint16_t remotePort = 0;          ///< host order
    std::uint8_t state = 0;                ///< TCP_ESTABLISHED, TCP_CLOSE_WAIT, ... (netinet/tcp.h)
    uid_t uid = 0;                         ///< owner of the socket
    std::uint64_t inode = 0;               ///< the socket's inode, 0 when the kernel gave none
};

/// The states a connection passes through while either end may still write: ESTABLISHED,
/// and the two sides of a half-closed connection (CLOSE_WAIT where the peer shut its sending
/// side; FIN_WAIT1, then FIN_WAIT2 once the peer acknowledged it, where this end did).
constexpr std::uint32_t kOpenConnectionStates = (1u << 1) | (1u << 8) | (1u << 4) | (1u << 5);

/// How often the kernel walks its connection table for one question.
enum class KernelWalks {
    One,       ///< once for both families, falling back to once per family where refused
    PerFamily, ///< once for IPv4, once for IPv6
};

/// Asks the kernel's socket diagnostics (NETLINK_SOCK_DIAG, inet_diag) for the TCP sockets,
/// IPv4 and IPv6, with `port` at either end and a state in `states` (a mask of 1 << state).
/// The kernel filters by port itself, so only the matching sockets are answered for; it still
/// looks at every bucket of its connection table (about a millisecond each walk with 262 144
/// buckets), which is why one walk serves both families. An error when the kernel has no
/// socket diagnostics (then read the tables).
std::error_code askKernelForTcpSockets(std::uint16_t port, std::uint32_t states,
                                       std::vector<TcpPortSocket>& sockets,
                                       KernelWalks walks = KernelWalks::One);

/// The sockets of a /proc/net/tcp or /proc/net/tcp6 table (`family` AF_INET or AF_INET6)
/// with `port` at either end and a state in `states`. Malformed rows and the header line are
/// skipped.
std::vector<TcpPortSocket> parseTcpTable(std::string_view table, int family, std::uint16_t port,
                                         std::uint32_t states);

/// parseTcpTable over the files of an IPv4 and an IPv6 table (a missing file holds nothing).
std::vector<TcpPortSocket> readTcpTables(const std::string& tcpPath, const std::string& tcp6Path,
                                         std::uint16_t port, std::uint32_t states);

/// One end of a TCP connection.
struct TcpEndpoint {
    int family = 0;                         ///< AF_INET or AF_INET6
    std::array<std::uint8_t, 16> address{}; ///< network order (IPv4: the first 4 bytes)
    std::uint16_t port = 0;                 ///< host order
};

/// The endpoint of a socket address (AF_INET or AF_INET6; an IPv4-mapped IPv6 address as the
/// IPv4 one, as the kernel files such a connection); family 0 for any other address.
TcpEndpoint tcpEndpointOf(const sockaddr& address);

/// Questions to the kernel's socket diagnostics about single sockets, on a socket kept open
/// between them: a question costs no descriptor, so it is answered at the descriptor limit
/// too. One thread at a time.
class SocketOwnerQuery {
public:
    /// Opens the socket now, so that questions take no descriptor later (one that could not
    /// be opened is tried again by the next question).
    SocketOwnerQuery();

    /// Asks for the one TCP socket whose local end is `local` and whose remote end is
    /// `remote` (an exact lookup, no walk over the table) and sets `owner` to the user owning
    /// it, or to nothing when there is no such socket or no program holds it any longer (a
    /// closed socket the kernel still winds down belongs to nobody it could name). An error
    /// when the kernel has no socket diagnostics or refuses the question (then read the
    /// tables).
    std::error_code ask(const TcpEndpoint& local, const TcpEndpoint& remote,
                        std::optional<uid_t>& owner);

private:
    vantrel::UniqueFd fd_;       ///< the netlink socket
    std::uint32_t sequence_ = 0; ///< number of the last question
};

/// The same answer from the rows of /proc/net/tcp or tcp6 (a walk over the table).
std::optional<uid_t> socketOwnerInTables(const std::string& tcpPath, const std::string& tcp6Path,
                                         const TcpEndpoint& local, const TcpEndpoint& remote);

/// The open connections (`kOpenConnectionStates`) with `port` at either end: from the kernel,
/// or from /proc/net/tcp and tcp6 when it has no socket diagnostics. Asked on the calling
/// thread, on a socket opened for the question (the kernel answers a dump as it is read, so
/// nothing waits for it). Any thread.
std::vector<TcpPortSocket> openConnectionsOfPort(std::uint16_t port);

/// The questions of openConnectionsOfPort asked on an event loop, over a socket of the
/// kernel's socket diagnostics kept open: a question takes no descriptor, so it is answered at
/// the descriptor limit too, and the loop waits for the kernel's answer as for any socket.
/// Callers who ask while an answer is being gathered share the next one instead of each making
/// the kernel walk its connection table again; every caller gets an answer gathered after it
/// asked. Owned by shared pointers; its loop must outlive it.
class PortConnectionsQuery : public std::enable_shared_from_this<PortConnectionsQuery> {
public:
    /// Receives the open connections of the port asked for.
    using Answer = std::function<void(const std::vector<TcpPortSocket>&)>;

    /// A query on `loop`; its socket is opened now (one that cannot be opened is tried again by
    /// the next round, and meanwhile the tables answer).
    explicit PortConnectionsQuery(vantrel::EventLoop& loop);
    PortConnectionsQuery(const PortConnectionsQuery&) = delete;
    PortConnectionsQuery& operator=(const PortConnectionsQuery&) = delete;

    /// On the loop: `answer` is called on the loop, never before ask returns.
    void ask(std::uint16_t port, Answer answer);
    /// From any other thread: the answer of ask, waited for. On the loop itself, where nothing
    /// may wait for the loop, and once the query is closed, it is openConnectionsOfPort.
    std::vector<TcpPortSocket> askAndWait(std::uint16_t port);
    /// On the loop: closes the socket; callers waiting are answered by openConnectionsOfPort,
    /// and so are later questions.
    void close();
    /// The loop the questions are asked on.
    vantrel::EventLoop& loop() const { return loop_; }

private:
    /// One way of asking, tried in this order: a kernel that refuses one is asked the next.
    enum class Form { BothFamilies, IPv4, IPv6, Tables };
    /// A caller waiting for an answer.
    struct Waiter {
        std::uint16_t port = 0; ///< the port asked about
        Answer answer;          ///< where the answer goes
    };

    /// Starts a round for the first waiter's port, taking every waiter of that port along.
    void startRound();
    /// Sends the question of `form_`; on failure goes on with the next form.
    void sendQuestion();
    /// Waits for the socket to hold some of the answer.
    void awaitAnswer();
    /// Reads what the socket holds of the answer.
    void readAnswer();
    /// The kernel refused or failed the form asked in: the next form.
    void askInNextForm();
    /// The round's answer to its callers, then the next round.
    void finishRound(std::vector<TcpPortSocket> sockets);

    vantrel::EventLoop& loop_;              ///< where the questions are asked
    asio::posix::stream_descriptor socket_; ///< the netlink socket (loop only)
    std::atomic<bool> closed_{false};       ///< close() ran
    std::vector<Waiter> waiting_;           ///< for the next round (loop only)
    std::vector<Waiter> answering_;         ///< for the round under way (loop only)
    bool running_ = false;                  ///< a round is under way (loop only)
    std::uint16_t roundPort_ = 0;           ///< the port of the round under way
    Form form_ = Form::BothFamilies;        ///< how the round asks now
    std::uint32_t sequence_ = 0;            ///< number of the last question sent
    std::vector<TcpPortSocket> found_;      ///< the round's sockets so far
};

} // namespace relay
