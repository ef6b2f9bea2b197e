#pragma once

#include "server/ClientOwnerPolicy.h"
#include "server/TcpPortSockets.h"

namespace relay {

/// Who holds the client's end of an accepted connection whose remote end is `peer` and whose
/// local end is `relayEnd`: one exact question to the kernel's socket diagnostics for the
/// socket whose own end is the peer's (the rows of /proc/net/tcp or tcp6 when the kernel has
/// no socket diagnostics or refuses). When no socket of this machine answers, a peer whose
/// address is one of this machine's own has an owner that cannot be found (it has left
/// already); any other is on another machine. Asks through `kernel`; never waits.
PeerOwner findPeerOwner(const TcpEndpoint& peer, const TcpEndpoint& relayEnd,
                        SocketOwnerQuery& kernel);

/// Whether `end`'s address is one of this machine's: loopback, or an interface's address.
bool isAddressOfThisMachine(const TcpEndpoint& end);

} // namespace relay
