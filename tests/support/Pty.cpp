/*
 * Plays a serial device with a pseudo-terminal: the test writes and reads at the master, while a
 * port opens the slave through the link. Problems are recorded as test failures instead of thrown,
 * so a test carries on after them, with both descriptors unset if openpty failed.
 */
#include "support/Pty.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

namespace vantrel::test {

PtyDevice::PtyDevice(const std::filesystem::path& directory, std::string name)
    : directory_(directory), name_(std::move(name)) {
    int master = -1;
    int slave = -1;
    char path[256] = {};
    if (::openpty(&master, &slave, path, nullptr, nullptr) != 0) {
        ADD_FAILURE() << "openpty failed: " << std::system_category().message(errno);
        return;
    }
    master_.reset(master);
    slave_.reset(slave);
    slavePath_ = path;
    std::error_code error;
    std::filesystem::create_symlink(slavePath_, linkPath(), error);
    if (error) {
        ADD_FAILURE() << "cannot link " << linkPath() << ": " << error.message();
    }
}

PtyDevice::~PtyDevice() {
    std::error_code ignored;
    std::filesystem::remove(linkPath(), ignored);
}

// One write may take only part of the bytes, so the loop drops what was taken and goes on: if 6 of
// 10 go out, 4 remain for the next round.
void PtyDevice::write(std::string_view bytes) const {
    while (!bytes.empty()) {
        const ssize_t n = ::write(master_.get(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ADD_FAILURE() << "write to pty master failed: "
                          << std::system_category().message(errno);
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string PtyDevice::read(std::size_t atLeast, std::chrono::milliseconds timeout) const {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // May return more than atLeast, since it takes up to 4096 bytes at a time; with atLeast 0 it
    // returns at once without reading.
    while (out.size() < atLeast) {
        // The cast cuts fractions, so less than 1 ms left counts as 0 and ends the wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd p{master_.get(), POLLIN, 0};
        // A timeout or an interrupting signal goes back to the loop head, which works out the time
        // left anew.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t n = ::read(master_.get(), buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

termios PtyDevice::slaveAttributes() const {
    termios attributes{};
    // On Linux the master's terminal ioctls act on the slave's settings.
    EXPECT_EQ(::tcgetattr(master_.get(), &attributes), 0);
    return attributes;
}

void PtyDevice::closeMaster() {
    master_.reset();
}

void PtyDevice::removeLink() const {
    std::error_code ignored;
    std::filesystem::remove(linkPath(), ignored);
}

// The link goes first, so that a port which sees end of file and looks for the device again no
// longer finds its name.
void PtyDevice::unplug() {
    removeLink();
    closeMaster();
}

} // namespace vantrel::test
