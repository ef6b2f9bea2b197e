/*
 * Makes TCP client connections to the local machine and pushes whole byte strings through a
 * connected socket. The returned UniqueFd owns the connection, while sendAll only borrows the raw
 * descriptor.
 */
#include "relayworld/Loopback.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace vantrel::relayworld {

UniqueFd connectLoopback(std::uint16_t port, const LoopbackOptions& options) {
    const int type = SOCK_STREAM | SOCK_CLOEXEC | (options.nonBlocking ? SOCK_NONBLOCK : 0);
    UniqueFd fd(::socket(options.v6 ? AF_INET6 : AF_INET, type, 0));
    if (!fd) {
        return fd;
    }
    // TCP fixes its window scale in the handshake, so the size must be set before connect; 0
    // leaves the kernel's default.
    if (options.receiveBuffer > 0) {
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &options.receiveBuffer,
                     sizeof options.receiveBuffer);
    }
    const int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int rc = 0;
    if (options.v6) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        address.sin6_addr = in6addr_loopback;
        rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    // A non-blocking connect normally reports EINPROGRESS; the descriptor is then kept, and the
    // caller learns the outcome later.
    if (rc != 0 && !(options.nonBlocking && errno == EINPROGRESS)) {
        fd.reset();
    }
    return fd;
}

bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a closed peer an EPIPE error here instead of a SIGPIPE that would end
        // the process.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        // send may take only part: with 4 of 10 bytes taken, the next round offers the other 6.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace vantrel::relayworld
