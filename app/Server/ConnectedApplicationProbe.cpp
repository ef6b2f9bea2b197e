#include "Server/ConnectedApplicationProbe.h"

#include <algorithm>
#include <netinet/tcp.h>

namespace relay {

std::size_t countClientEnds(const std::vector<TcpPortSocket>& sockets, std::uint16_t port) {
    // A connection within this machine has two rows, one per end, so an established local client
    // counts 2, while one from another machine counts 1.
    return static_cast<std::size_t>(
        std::count_if(sockets.begin(), sockets.end(), [port](const TcpPortSocket& s) {
            return (s.state == TCP_ESTABLISHED && (s.localPort == port || s.remotePort == port)) ||
                   (s.state == TCP_CLOSE_WAIT && s.localPort == port) ||
                   ((s.state == TCP_FIN_WAIT1 || s.state == TCP_FIN_WAIT2) && s.remotePort == port);
        }));
}

int connectedApplicationCount(std::uint16_t port, const std::string& tcpTablePath,
                              const std::string& tcp6TablePath) {
    std::vector<TcpPortSocket> sockets;
    if (tcpTablePath == kKernelTcpTable && tcp6TablePath == kKernelTcp6Table) {
        sockets = openConnectionsOfPort(port);
    } else {
        sockets = readTcpTables(tcpTablePath, tcp6TablePath, port, kOpenConnectionStates);
    }
    const std::size_t ends = countClientEnds(sockets, port);
    // One end is the client's own connection seen from the relay's side.
    return ends == 0 ? 0 : static_cast<int>(std::min<std::size_t>(ends - 1, 1 << 30));
}

} // namespace relay
