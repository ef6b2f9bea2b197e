#pragma once

#include "Server/GCDAsyncServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace relay::test {

/// Polls `condition` until it holds or `timeout` passes; returns its last value.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return condition();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

/// A blocking TCP client on a loopback address.
class LoopbackClient {
public:
    /// Connects to 127.0.0.1 (or ::1) at `port`; `receiveBuffer` > 0 shrinks SO_RCVBUF first.
    explicit LoopbackClient(std::uint16_t port, bool v6 = false, int receiveBuffer = 0) {
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0) {
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        }
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (v6) {
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_port = htons(port);
            address.sin6_addr = in6addr_loopback;
            connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        } else {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        }
    }
    ~LoopbackClient() { close(); }
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    /// Whether connect() succeeded.
    bool connected() const { return connected_; }
    /// This client's own port.
    std::uint16_t localPort() const {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        return address.ss_family == AF_INET6
                   ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                   : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    }
    /// Sends all of `bytes`; false on error.
    bool send(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const auto n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    /// Reads until `received()` holds at least `count` bytes, end of stream or `timeout`.
    const std::string& receive(std::size_t count,
                               std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (buffer_.size() < count && !ended_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                break;
            }
            readOnce(static_cast<int>(left.count()));
        }
        return buffer_;
    }
    /// Waits up to `timeout` for end of stream (or a reset); true when it came.
    bool waitForEnd(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!ended_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            readOnce(static_cast<int>(left.count()));
            buffer_.clear(); // only the end matters here
        }
        return true;
    }
    /// Everything received so far.
    const std::string& received() const { return buffer_; }
    /// Closes the socket.
    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    void readOnce(int timeoutMs) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) {
            return;
        }
        char chunk[65536];
        const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            ended_ = true;
            return;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }

    int fd_ = -1;            ///< the socket
    bool connected_ = false; ///< connect() succeeded
    bool ended_ = false;     ///< end of stream or error seen
    std::string buffer_;     ///< bytes received
};

/// Records the server's delegate calls, their threads, and whether the list lock was held.
class RecordingDelegate : public GCDAsyncServerDelegate {
public:
    /// Set before the server starts, so the lock check can reach the list lock.
    GCDAsyncServer* server = nullptr;

    void addedClient() override { record("addedClient"); }
    void clientClosed() override { record("clientClosed"); }
    void finalConnectionClosed() override { record("finalConnectionClosed"); }

    /// The calls so far, in order.
    std::vector<std::string> calls() const {
        std::lock_guard guard(mutex_);
        return calls_;
    }
    /// Threads of the calls, in order.
    std::vector<std::thread::id> threads() const {
        std::lock_guard guard(mutex_);
        return threads_;
    }
    /// Whether another thread found the list lock taken, per call, in order.
    std::vector<bool> lockHeld() const {
        std::lock_guard guard(mutex_);
        return lockHeld_;
    }
    /// Waits until `count` calls were recorded.
    bool waitForCalls(std::size_t count) const {
        return waitUntil([&] { return calls().size() >= count; });
    }

private:
    void record(const std::string& name) {
        bool held = false;
        if (server != nullptr) {
            auto& lock = server->connectedSocketsLock();
            held = std::async(std::launch::async, [&lock] {
                       if (lock.try_lock()) {
                           lock.unlock();
                           return false;
                       }
                       return true;
                   }).get();
        }
        std::lock_guard guard(mutex_);
        calls_.push_back(name);
        threads_.push_back(std::this_thread::get_id());
        lockHeld_.push_back(held);
    }

    mutable std::mutex mutex_;             ///< guards the vectors
    std::vector<std::string> calls_;       ///< call names
    std::vector<std::thread::id> threads_; ///< calling threads
    std::vector<bool> lockHeld_;           ///< list lock seen taken
};

} // namespace relay::test
