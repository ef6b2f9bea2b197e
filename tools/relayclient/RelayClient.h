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

/// The record the relay writes when the headset's port opens, before any reading (a full
/// record of zeros with poor-signal level 200; on the wire it ends in a lone CR).
inline constexpr std::string_view kNoContactRecord =
    "{\"veskor\":{\"attention\":0,\"meditation\":0},\"eegPower\":{\"delta\":0,\"theta\":0,"
    "\"lowAlpha\":0,\"highAlpha\":0,\"lowBeta\":0,\"highBeta\":0,\"lowGamma\":0,\"highGamma\":0},"
    "\"poorSignalLevel\":200}";
/// The record raw-output clients receive when the relay loses the headset (no line end).
inline constexpr std::string_view kLinkLostRecord = "{\"poorSignalLevel\":-1}";
/// The relay's question to a client whose read timed out; no reading.
inline constexpr std::string_view kKeepAliveQuestion = "Are you still there?";

/// The configuration object the relay expects as a client's first transmission.
std::string configurationMessage(bool raw);

} // namespace vantrel::relayclient
