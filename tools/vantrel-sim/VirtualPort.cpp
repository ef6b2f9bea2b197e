#include "VirtualPort.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <utility>

namespace vantrel::sim {
namespace {

std::error_code lastError() {
    return {errno, std::system_category()};
}

// The target of a link, empty when `path` is no link.
std::string linkTarget(const std::filesystem::path& path) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

} // namespace

VirtualPort::VirtualPort(std::filesystem::path linkPath) : linkPath_(std::move(linkPath)) {}

VirtualPort::~VirtualPort() {
    unplug();
}

std::error_code VirtualPort::plug(std::string& what) {
    unplug();
    vantrel::UniqueFd fd(::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        what = "cannot open a pseudo-terminal";
        return lastError();
    }
    char name[128];
    if (::grantpt(fd.get()) != 0 || ::unlockpt(fd.get()) != 0 ||
        ::ptsname_r(fd.get(), name, sizeof name) != 0) {
        auto error = lastError();
        what = "cannot unlock the pseudo-terminal";
        return error;
    }
    // Configure the line once as the headset's serial port is: raw bytes at 57600 baud. The
    // settings outlive this descriptor, so a reader that sets nothing still gets raw bytes.
    if (const vantrel::UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        slave) {
        termios tio{};
        if (::tcgetattr(slave.get(), &tio) == 0) {
            ::cfmakeraw(&tio);
            ::cfsetispeed(&tio, B57600);
            ::cfsetospeed(&tio, B57600);
            ::tcsetattr(slave.get(), TCSANOW, &tio);
        }
    }
    master_ = std::move(fd);
    slavePath_ = name;
    listening_ = false;
    if (auto error = makeLink(what)) {
        master_.reset();
        slavePath_.clear();
        return error;
    }
    return {};
}

std::error_code VirtualPort::makeLink(std::string& what) {
    struct stat st {};
    if (::lstat(linkPath_.c_str(), &st) == 0) {
        // Replace a link left by an earlier run that died; never a real device or file.
        std::string target = linkTarget(linkPath_);
        bool stale = S_ISLNK(st.st_mode) &&
                     (target.rfind("/dev/pts/", 0) == 0 || !std::filesystem::exists(linkPath_));
        if (!stale) {
            what = linkPath_.string() + " exists and is not a virtual headset's link";
            return std::make_error_code(std::errc::file_exists);
        }
    }
    // Made under a name the device watchers ignore, then renamed: the link appears whole.
    std::filesystem::path temp = linkPath_.parent_path() / ("." + linkPath_.filename().string() +
                                                            "." + std::to_string(::getpid()));
    ::unlink(temp.c_str());
    if (::symlink(slavePath_.c_str(), temp.c_str()) != 0) {
        what = "cannot create " + linkPath_.string();
        return lastError();
    }
    if (::rename(temp.c_str(), linkPath_.c_str()) != 0) {
        auto error = lastError();
        ::unlink(temp.c_str());
        what = "cannot create " + linkPath_.string();
        return error;
    }
    return {};
}

void VirtualPort::unplug() {
    if (!master_) {
        return;
    }
    // Only our own link goes: another headset may have taken the name meanwhile.
    if (linkTarget(linkPath_) == slavePath_) {
        ::unlink(linkPath_.c_str());
    }
    master_.reset();
    slavePath_.clear();
    listening_ = false;
}

bool VirtualPort::listenerPresent() {
    pollfd p{master_.get(), POLLIN | POLLOUT, 0};
    if (::poll(&p, 1, 0) <= 0) {
        return listening_; // nothing to tell: as before
    }
    if ((p.revents & POLLHUP) != 0) {
        // The master reports a hang-up while no process has the slave open.
        return false;
    }
    if ((p.revents & POLLIN) != 0) {
        char sink[512];
        while (::read(master_.get(), sink, sizeof sink) > 0) {
            // a headset ignores what the host sends
        }
    }
    return true;
}

void VirtualPort::discardUnread() {
    // Unread input stays in the slave's queue after its reader closes; a real headset's link
    // would not hand those old bytes to the next reader. Flushing needs the slave's side.
    if (const vantrel::UniqueFd slave(
            ::open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        slave) {
        ::tcflush(slave.get(), TCIFLUSH);
    }
}

std::size_t VirtualPort::write(std::span<const std::uint8_t> bytes) {
    if (!master_) {
        dropped_ += bytes.size();
        return 0;
    }
    bool present = listenerPresent();
    if (!present) {
        if (listening_) {
            discardUnread();
        }
        listening_ = false;
        dropped_ += bytes.size();
        return 0;
    }
    listening_ = true;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::write(master_.get(), bytes.data() + sent, bytes.size() - sent);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // EAGAIN: the reader does not keep up and its queue is full; EIO: it just left.
        // Either way the rest falls on the floor instead of blocking the headset's clock.
        break;
    }
    dropped_ += bytes.size() - sent;
    return sent;
}

} // namespace vantrel::sim
