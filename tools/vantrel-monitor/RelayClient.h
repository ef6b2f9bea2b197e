#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace vantrel::monitor {

/// Owns one file descriptor and closes it.
class UniqueFd {
public:
    /// Takes ownership of `fd` (-1 for none).
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    /// The descriptor, -1 when none.
    int get() const { return fd_; }
    /// Whether a descriptor is held.
    explicit operator bool() const { return fd_ >= 0; }
    /// Gives the descriptor up without closing it.
    int release();
    /// Closes the descriptor held, if any, and takes `fd`.
    void reset(int fd = -1);

private:
    int fd_; ///< the owned descriptor or -1
};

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

} // namespace vantrel::monitor
