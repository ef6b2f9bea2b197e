#pragma once

#include <unistd.h>
#include <utility>

namespace vantrel {

/// Sole owner of a file descriptor (an eventfd, an inotify descriptor, a pipe end): closes it
/// when destroyed. -1 means none.
class UniqueFd {
public:
    /// Owns nothing.
    UniqueFd() = default;
    /// Takes ownership of `fd` (-1: nothing).
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    /// Closes the descriptor.
    ~UniqueFd() { reset(); }
    /// Takes the other's descriptor; the other owns nothing afterwards.
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    /// Closes the current descriptor and takes the other's.
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset(std::exchange(other.fd_, -1));
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    /// The descriptor, or -1.
    int get() const noexcept { return fd_; }
    /// Whether a descriptor is owned.
    explicit operator bool() const noexcept { return fd_ >= 0; }
    /// Closes the current descriptor and owns `fd` instead.
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }
    /// Gives up ownership without closing; returns the descriptor.
    int release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_ = -1; ///< owned descriptor
};

} // namespace vantrel
