#pragma once

#include "platform/UniqueFd.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/types.h>
#include <system_error>
#include <vector>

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
/// or from /proc/net/tcp and tcp6 when it has no socket diagnostics. Callers who ask while an
/// answer is being gathered share the next one instead of each asking the kernel again; every
/// caller gets an answer gathered after it asked. Any thread.
std::vector<TcpPortSocket> openConnectionsOfPort(std::uint16_t port);

} // namespace relay
