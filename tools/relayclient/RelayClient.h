#pragma once

#include "platform/UniqueFd.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace vantrel::relayclient {

/// Connects to host:port, trying every address the name resolves to, each within `timeout`.
/// Returns the connected, non-blocking socket; on failure `error` says why (ECONNREFUSED when
/// nothing listens) and `detail` names a resolver failure.
UniqueFd connectToRelay(const std::string& host, std::uint16_t port,
                        std::chrono::milliseconds timeout, std::error_code& error,
                        std::string& detail);

/// Writes all of `bytes` to a descriptor, waiting when it is full; false with `error` on failure.
bool writeAll(int fd, std::string_view bytes, std::error_code& error);

/// The configuration object the relay expects as a client's first transmission.
std::string configurationMessage(bool raw);

} // namespace vantrel::relayclient
