/*
 * Connects test code to a relay on loopback and gathers what the relay sends in one growing
 * buffer. The reading methods turn their timeout into a steady-clock deadline and read through
 * readSome(), one recv at a time. End of stream or a failed recv sets closed_, after which reads
 * return at once with the bytes already held.
 */
#include "support/LoopbackClient.h"

#include "relayclient/RelayClient.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>

namespace vantrel::test {

std::uint16_t freeLoopbackPort() {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The port stays 0 here, so bind lets the kernel choose one and getsockname reads it back. The
    // socket closes on return, which frees the port for the caller.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("no free loopback port");
    }
    return ntohs(address.sin_port);
}

LoopbackClient::LoopbackClient(std::uint16_t port, const relayworld::LoopbackOptions& options)
    : fd_(relayworld::connectLoopback(port, options)) {}

std::uint16_t LoopbackClient::localPort() const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    return address.ss_family == AF_INET6
               ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
               : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

bool LoopbackClient::send(std::string_view bytes) {
    return fd_ && relayworld::sendAll(fd_.get(), bytes);
}

bool LoopbackClient::configure(bool raw) {
    return send(relayclient::configurationMessage(raw));
}

const std::string& LoopbackClient::receive(std::size_t count, std::chrono::milliseconds timeout) {
    // Bytes from earlier calls count too: with 10 held and a count of 8 this returns without
    // reading.
    readUntil([count](const std::string& bytes) { return bytes.size() >= count; }, timeout);
    return received_;
}

const std::string& LoopbackClient::readFor(std::chrono::milliseconds duration) {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    while (readSome(deadline)) {
    }
    return received_;
}

bool LoopbackClient::waitForEnd(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The result of readSome() is ignored, so the loop checks the deadline itself.
    while (!closed_ && fd_ && std::chrono::steady_clock::now() < deadline) {
        readSome(deadline);
        received_.clear(); // only the end matters here
    }
    return closed_;
}

bool LoopbackClient::readSome(std::chrono::steady_clock::time_point deadline) {
    if (closed_ || !fd_) {
        return false;
    }
    // Rounded up, so 0.3 ms left polls for 1 ms instead of ending early as 0.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
        return false;
    }
    pollfd p{fd_.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    // A signal is no end: true makes the caller try again with the same deadline.
    if (ready < 0 && errno == EINTR) {
        return true;
    }
    if (ready <= 0) {
        return false;
    }
    char buffer[65536];
    const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) {
        return true;
    }
    if (n <= 0) {
        closed_ = true;
        return false;
    }
    received_.append(buffer, static_cast<std::size_t>(n));
    return true;
}

} // namespace vantrel::test
