#pragma once

#include "relayworld/Wait.h"
#include "server/ClientServer.h"
#include "server/TcpPortSockets.h"
#include "support/LoopbackClient.h"

#include <chrono>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace relay::test {

using vantrel::relayworld::waitUntil;
using vantrel::test::LoopbackClient;

/// The local end of the connected socket `fd`, or with `peer` its remote end.
inline TcpEndpoint socketEnd(int fd, bool peer) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    (peer ? ::getpeername : ::getsockname)(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return tcpEndpointOf(reinterpret_cast<const sockaddr&>(address));
}

/// Records the server's delegate calls and their threads.
class RecordingDelegate : public ClientServerDelegate {
public:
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
    /// Waits until `count` calls were recorded.
    bool waitForCalls(std::size_t count) const {
        return waitUntil([&] { return calls().size() >= count; });
    }

private:
    void record(const std::string& name) {
        std::lock_guard guard(mutex_);
        calls_.push_back(name);
        threads_.push_back(std::this_thread::get_id());
    }

    mutable std::mutex mutex_;             ///< guards the vectors
    std::vector<std::string> calls_;       ///< call names
    std::vector<std::thread::id> threads_; ///< calling threads
};

} // namespace relay::test
