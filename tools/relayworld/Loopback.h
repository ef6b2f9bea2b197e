#pragma once

#include "platform/UniqueFd.h"

#include <cstdint>
#include <string_view>

namespace vantrel::relayworld {

/// How a loopback connection is made.
struct LoopbackOptions {
    bool v6 = false;          ///< ::1 instead of 127.0.0.1
    int receiveBuffer = 0;    ///< > 0: SO_RCVBUF before connecting, so the window stays small
    bool nonBlocking = false; ///< connect without waiting (a crowd of connections at once)
};

/// A TCP connection to `port` on loopback with TCP_NODELAY; owns nothing when it failed.
/// A non-blocking connection may still be on its way.
UniqueFd connectLoopback(std::uint16_t port, const LoopbackOptions& options = {});

/// Sends all of `bytes` on a blocking socket; false when the connection is gone.
bool sendAll(int fd, std::string_view bytes);

} // namespace vantrel::relayworld
