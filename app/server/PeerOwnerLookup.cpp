#include "server/PeerOwnerLookup.h"

#include <cstring>
#include <ifaddrs.h>
#include <memory>
#include <netinet/in.h>

namespace relay {

namespace {

bool isLoopback(const TcpEndpoint& end) {
    if (end.family == AF_INET) {
        return end.address[0] == 127;
    }
    static constexpr std::array<std::uint8_t, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0,
                                                             0, 0, 0, 0, 0, 0, 0, 1};
    return end.address == kLoopback6;
}

} // namespace

bool isAddressOfThisMachine(const TcpEndpoint& end) {
    if (isLoopback(end)) {
        return true;
    }
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return false;
    }
    const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owned(list, &::freeifaddrs);
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        const sockaddr* address = entry->ifa_addr;
        if (address == nullptr || address->sa_family != end.family) {
            continue;
        }
        const void* bytes =
            end.family == AF_INET
                ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr)
                : static_cast<const void*>(
                      &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
        if (std::memcmp(bytes, end.address.data(), end.family == AF_INET ? 4 : 16) == 0) {
            return true;
        }
    }
    return false;
}

PeerOwner findPeerOwner(const TcpEndpoint& peer, const TcpEndpoint& relayEnd,
                        SocketOwnerQuery& kernel) {
    std::optional<uid_t> uid;
    if (kernel.ask(peer, relayEnd, uid)) {
        uid = socketOwnerInTables(kKernelTcpTable, kKernelTcp6Table, peer, relayEnd);
    }
    if (uid) {
        return {PeerOwner::Kind::User, *uid};
    }
    // Asked only when the kernel named no owner: a peer on another machine, or one gone.
    return {isAddressOfThisMachine(peer) ? PeerOwner::Kind::Unknown : PeerOwner::Kind::OtherHost,
            0};
}

} // namespace relay
