#pragma once

#include "server/ClientOwnerPolicy.h"
#include "server/ClientServer.h"
#include "server/TcpPortSockets.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vantrel {
class EventLoop;
} // namespace vantrel

namespace relay {

/// The kernel's own tables; the probe asks the kernel directly when pointed at them.
inline const std::string kKernelTcpTable = "/proc/net/tcp";
inline const std::string kKernelTcp6Table = "/proc/net/tcp6";

/// How many connection ends of `sockets` belong to a client of `port`: every ESTABLISHED end,
/// the relay's end of a connection whose client shut its sending side (CLOSE_WAIT, local port
/// `port`) and that client's end (FIN_WAIT1 or FIN_WAIT2, remote port `port`).
std::size_t countClientEnds(const std::vector<TcpPortSocket>& sockets, std::uint16_t port);

/// Drops from `sockets` the connections of clients of `port` that `owners` would not serve:
/// a client's end (remote port `port`) whose owner it refuses, or that no program holds any
/// longer, and the relay's end of the same connection. A relay's end whose client is on
/// another machine stays.
void dropRefusedClients(std::vector<TcpPortSocket>& sockets, std::uint16_t port,
                        const ClientOwnerPolicy& owners);

/// Client ends of `port` among `sockets` less one, never below 0; with `owners`, only of the
/// clients it would serve.
int connectedApplicationCount(std::vector<TcpPortSocket> sockets, std::uint16_t port,
                              const ClientOwnerPolicy* owners);

/// The same count of the system's connections. With the kernel's table paths the kernel is
/// asked for the port's sockets only: through `kernel` when given (on its loop, the answer
/// shared between callers asking at the same time), else on the calling thread. Other paths
/// are read as tables in /proc's format (a missing one holds nothing). No shell, no child
/// process; logs nothing.
int connectedApplicationCount(std::uint16_t port, const std::string& tcpTablePath,
                              const std::string& tcp6TablePath,
                              const ClientOwnerPolicy* owners = nullptr,
                              PortConnectionsQuery* kernel = nullptr);

/// The same count by `probe`, asked without waiting for it, never answered before this
/// returns. With the kernel's table paths the question goes to `probe`'s kernel query, on the
/// query's own loop (the server's), and `answer` gets the count there: it shares a round with
/// the server's own questions, and no loop waits for the kernel. Other paths are read at once,
/// and so is the kernel without a query (no server listens); `answer` then gets the count on
/// `loop`. Logs nothing.
void askConnectedApplicationCount(const ClientServer::ProbeSettings& probe,
                                  vantrel::EventLoop& loop, std::function<void(int)> answer);

} // namespace relay
