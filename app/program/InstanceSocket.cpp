#include "program/InstanceSocket.h"

#include "platform/Log.h"
#include "program/StoppableWait.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
#include <unistd.h>

namespace relay {
namespace {

constexpr std::string_view kShowRequest = "show-preferences\n";
constexpr std::string_view kShownAnswer = "shown\n";
// A caller that connects and then says nothing must not hold up the next one for long.
constexpr int kRequestWaitMs = 1000;

// The socket address of `path`; false when the path is too long for one.
bool addressOf(const std::filesystem::path& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.empty() || text.size() >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

// Whether the other end of `fd` runs as this process's user.
bool sameUser(int fd) {
    ucred peer{};
    socklen_t length = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
           length == sizeof peer && peer.uid == ::geteuid();
}

// Reads into `text` until it ends in a line end, the other end closes or `waitMs` passes.
void readLine(int fd, std::string& text, int waitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (text.size() < 64 && (text.empty() || text.back() != '\n')) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd wait{fd, POLLIN, 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(std::max<long long>(0, left.count())));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return;
        }
        char buffer[64];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

void cannotServe(const std::filesystem::path& path, const std::string& why) {
    vantrel::log(vantrel::LogLevel::Warning,
                 "Cannot serve " + path.string() + ": " + why +
                     "; a second start cannot bring up this relay's window");
}

} // namespace

InstanceSocket::InstanceSocket(std::filesystem::path path, vantrel::Executor& queue,
                               std::function<void()> onShow)
    : path_(std::move(path)), queue_(queue), onShow_(std::move(onShow)),
      alive_(std::make_shared<std::atomic<bool>>(true)) {
    sockaddr_un address{};
    if (!addressOf(path_, address)) {
        cannotServe(path_, "the path is too long for a local socket");
        return;
    }
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    stopEvent_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!listener_ || !stopEvent_) {
        cannotServe(path_, std::error_code(errno, std::system_category()).message());
        return;
    }
    // The folder's lock is ours: whatever is there was left by a relay that ended.
    ::unlink(path_.c_str());
    // Made 0600 at once; in the moment before, the uid check still turns others away.
    if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path_.c_str(), S_IRUSR | S_IWUSR) != 0 || ::listen(listener_.get(), 4) != 0) {
        cannotServe(path_, std::error_code(errno, std::system_category()).message());
        listener_.reset();
        return;
    }
    if (const auto error = thread_.start("the instance socket", [this] { run(); })) {
        cannotServe(path_, error.message());
    }
}

InstanceSocket::~InstanceSocket() {
    alive_->store(false);
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(stopEvent_.get(), &one, sizeof one);
        thread_.join();
    }
    if (listener_) {
        ::unlink(path_.c_str());
    }
}

void InstanceSocket::run() {
    while (waitReadableUnlessStopped(listener_.get(), stopEvent_.get())) {
        vantrel::UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (connection) {
            serve(std::move(connection));
        }
    }
}

void InstanceSocket::serve(vantrel::UniqueFd connection) {
    if (!sameUser(connection.get())) {
        vantrel::log(vantrel::LogLevel::Warning,
                     "Refused a request on " + path_.string() + " from another user");
        return;
    }
    std::string request;
    readLine(connection.get(), request, kRequestWaitMs);
    if (request != kShowRequest) {
        return;
    }
    vantrel::log("Another start asked for the preferences window: shown");
    queue_.post([alive = alive_, onShow = onShow_] {
        if (alive->load()) {
            onShow();
        }
    });
    writeAll(connection.get(), kShownAnswer);
}

InstanceSocket::Answer InstanceSocket::askToShowPreferences(const std::filesystem::path& path,
                                                            std::chrono::milliseconds wait) {
    sockaddr_un address{};
    if (!addressOf(path, address)) {
        return Answer::NoWindow;
    }
    vantrel::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd ||
        ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return Answer::NoWindow;
    }
    // A socket put there by someone else is no relay of ours to talk to.
    if (!sameUser(fd.get())) {
        return Answer::NoWindow;
    }
    writeAll(fd.get(), kShowRequest);
    std::string answer;
    readLine(fd.get(), answer, static_cast<int>(wait.count()));
    return answer == kShownAnswer ? Answer::Shown : Answer::NotAnswered;
}

} // namespace relay
