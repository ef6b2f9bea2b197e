/*
 * Opens a non-blocking stream socket to a named host and sends bytes over it in full. The
 * connecting function walks the resolved addresses in order and hands the first socket that
 * connects to the caller, leaving the wait for a pending attempt to a helper built on poll.
 * Because the socket stays non-blocking afterwards, the writing function has to cope with a full
 * send buffer itself. Errors travel as error_code values taken from errno, so each is read
 * straight after the call that failed.
 */
#include "RelayClient.h"

#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

namespace vantrel::relayclient {
namespace {

std::error_code lastError() {
    return {errno, std::system_category()};
}

// Waits for a non-blocking connect to finish; the error of the attempt or none.
std::error_code finishConnect(int fd, std::chrono::milliseconds timeout) {
    // A fixed deadline keeps interrupted waits from adding up: after 300 ms of a 1000 ms timeout,
    // a signal leads to a new poll of about 700 ms, not a full 1000.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return std::make_error_code(std::errc::timed_out);
        }
        pollfd p{fd, POLLOUT, 0};
        int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return lastError();
        }
        if (n == 0) {
            continue; // the deadline check above ends the wait
        }
        // A socket turns writable when the attempt fails as well as when it succeeds, so SO_ERROR
        // has to tell the two apart.
        int soError = 0;
        socklen_t len = sizeof soError;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) {
            return lastError();
        }
        return soError == 0 ? std::error_code() : std::error_code(soError, std::system_category());
    }
}

} // namespace

UniqueFd connectToRelay(const std::string& host, std::uint16_t port,
                        std::chrono::milliseconds timeout, std::error_code& error,
                        std::string& detail) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
        // getaddrinfo reports through its own codes rather than errno, so the caller gets a
        // general error here and the resolver's wording in detail.
        error = std::make_error_code(std::errc::host_unreachable);
        detail = ::gai_strerror(rc);
        return UniqueFd();
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
    // Each failed address overwrites this starting value, so when none connects the caller sees
    // the error of the last one tried.
    error = std::make_error_code(std::errc::host_unreachable);
    detail.clear();
    for (addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
        UniqueFd fd(
            ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
        if (!fd) {
            error = lastError();
            continue;
        }
        if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) == 0) {
            error.clear();
            return fd;
        }
        // EINPROGRESS is the normal answer of a non-blocking connect that is still under way;
        // another errno rules this address out at once.
        if (errno != EINPROGRESS) {
            error = lastError();
            continue;
        }
        error = finishConnect(fd.get(), timeout);
        if (!error) {
            return fd;
        }
    }
    return UniqueFd();
}

bool writeAll(int fd, std::string_view bytes, std::error_code& error) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        // send works on sockets only; a pipe or a plain file answers ENOTSOCK and gets the same
        // bytes through write. MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a
        // SIGPIPE.
        if (n < 0 && errno == ENOTSOCK) {
            n = ::write(fd, bytes.data(), bytes.size());
        }
        if (n >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // Sleeps until there is room, for a second at most. The result of poll is not needed,
            // because the loop tries to send again either way.
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 1000);
            continue;
        }
        error = lastError();
        return false;
    }
    return true;
}

std::string configurationMessage(bool raw) {
    return std::string("{\"enableRawOutput\": ") + (raw ? "true" : "false") +
           ", \"format\": \"Json\"}\r\n";
}

} // namespace vantrel::relayclient
