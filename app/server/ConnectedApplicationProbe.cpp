#include "server/ConnectedApplicationProbe.h"

#include "platform/EventLoop.h"

#include <algorithm>
#include <memory>
#include <netinet/tcp.h>
#include <utility>

namespace relay {

std::size_t countClientEnds(const std::vector<TcpPortSocket>& sockets, std::uint16_t port) {
    return static_cast<std::size_t>(
        std::count_if(sockets.begin(), sockets.end(), [port](const TcpPortSocket& s) {
            return (s.state == TCP_ESTABLISHED && (s.localPort == port || s.remotePort == port)) ||
                   (s.state == TCP_CLOSE_WAIT && s.localPort == port) ||
                   ((s.state == TCP_FIN_WAIT1 || s.state == TCP_FIN_WAIT2) && s.remotePort == port);
        }));
}

void dropRefusedClients(std::vector<TcpPortSocket>& sockets, std::uint16_t port,
                        const ClientOwnerPolicy& owners) {
    std::vector<TcpPortSocket> refused;
    for (const auto& s : sockets) {
        if (s.remotePort == port && (s.inode == 0 || !owners.allowsUser(s.uid))) {
            refused.push_back(s);
        }
    }
    std::erase_if(sockets, [&](const TcpPortSocket& s) {
        return std::any_of(refused.begin(), refused.end(), [&](const TcpPortSocket& client) {
            const bool clientEnd = s.family == client.family && s.local == client.local &&
                                   s.localPort == client.localPort && s.remote == client.remote &&
                                   s.remotePort == client.remotePort;
            const bool relayEnd = s.family == client.family && s.local == client.remote &&
                                  s.localPort == client.remotePort && s.remote == client.local &&
                                  s.remotePort == client.localPort;
            return clientEnd || relayEnd;
        });
    });
}

int connectedApplicationCount(std::vector<TcpPortSocket> sockets, std::uint16_t port,
                              const ClientOwnerPolicy* owners) {
    if (owners != nullptr && owners->checksOwners()) {
        dropRefusedClients(sockets, port, *owners);
    }
    const std::size_t ends = countClientEnds(sockets, port);
    // One end is the client's own connection seen from the relay's side.
    return ends == 0 ? 0 : static_cast<int>(std::min<std::size_t>(ends - 1, 1 << 30));
}

int connectedApplicationCount(std::uint16_t port, const std::string& tcpTablePath,
                              const std::string& tcp6TablePath, const ClientOwnerPolicy* owners,
                              PortConnectionsQuery* kernel) {
    std::vector<TcpPortSocket> sockets;
    if (tcpTablePath == kKernelTcpTable && tcp6TablePath == kKernelTcp6Table) {
        sockets = kernel != nullptr ? kernel->askAndWait(port) : openConnectionsOfPort(port);
    } else {
        sockets = readTcpTables(tcpTablePath, tcp6TablePath, port, kOpenConnectionStates);
    }
    return connectedApplicationCount(std::move(sockets), port, owners);
}

void askConnectedApplicationCount(const ClientServer::ProbeSettings& probe,
                                  vantrel::EventLoop& loop, std::function<void(int)> answer) {
    const auto kernel = probe.kernel.lock();
    if (!kernel || probe.tcpTablePath != kKernelTcpTable ||
        probe.tcp6TablePath != kKernelTcp6Table) {
        const int count = connectedApplicationCount(probe.port, probe.tcpTablePath,
                                                    probe.tcp6TablePath, probe.owners.get());
        loop.post([answer = std::move(answer), count] { answer(count); });
        return;
    }
    kernel->loop().dispatch([kernel, port = probe.port, owners = probe.owners,
                             answer = std::move(answer)]() mutable {
        kernel->ask(port, [port, owners,
                           answer = std::move(answer)](const std::vector<TcpPortSocket>& sockets) {
            answer(connectedApplicationCount(sockets, port, owners.get()));
        });
    });
}

} // namespace relay
