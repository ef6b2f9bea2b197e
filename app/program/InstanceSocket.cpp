#include "program/InstanceSocket.h"

#include "platform/Log.h"
#include "platform/UniqueFd.h"

#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace relay {
namespace {

constexpr std::string_view kShowRequest = "show-preferences\n";
constexpr std::string_view kShownAnswer = "shown\n";
// How long a caller that connects may take to say what it wants; one that says nothing is let
// go then (it holds up no other caller meanwhile).
constexpr std::chrono::milliseconds kRequestWait{1000};
// A failed accept (no descriptor left) is tried again after this instead of at once, which
// would keep the loop busy while the caller waits in the backlog.
constexpr std::chrono::milliseconds kAcceptRetry{100};
// The longest request read.
constexpr std::size_t kLongestRequest = 64;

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
    while (text.size() < kLongestRequest && (text.empty() || text.back() != '\n')) {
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

using Protocol = asio::local::stream_protocol;

} // namespace

struct InstanceSocket::Door : std::enable_shared_from_this<InstanceSocket::Door> {
    /// One caller's connection while its request is read and answered; it goes with the last
    /// handler that holds it, which closes the socket.
    struct Caller {
        explicit Caller(Protocol::socket s)
            : socket(std::move(s)), deadline(socket.get_executor()) {}

        Protocol::socket socket;
        asio::steady_timer deadline;   ///< kRequestWait from the connection on
        std::array<char, 64> buffer{}; ///< what one read takes
        std::string request;           ///< what the caller said so far
    };

    Door(vantrel::EventLoop& loop, std::filesystem::path p, vantrel::Executor& q,
         std::function<void()> show)
        : path(std::move(p)), queue(q), onShow(std::move(show)), acceptor(loop.context()),
          retry(loop.context()) {}

    /// Makes the socket and starts accepting; a failure is said once (loop).
    void open();
    /// Accepts the next caller (loop).
    void accept();
    /// Checks the caller's user and reads its request (loop).
    void serve(Protocol::socket socket);
    /// Reads more of `caller`'s request, and answers it once it is whole (loop).
    void read(const std::shared_ptr<Caller>& caller);
    /// Closes the socket and every caller's connection; no handler does anything after it
    /// (loop).
    void close();

    const std::filesystem::path path;   ///< the socket file
    vantrel::Executor& queue;           ///< where onShow runs
    const std::function<void()> onShow; ///< what a request runs
    /// False once destruction began; read by the tasks posted to `queue`, which may run on
    /// another thread.
    const std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
    std::atomic<bool> listening{false};         ///< serving(): the socket was made
    Protocol::acceptor acceptor;                ///< the listening socket (loop)
    asio::steady_timer retry;                   ///< after a failed accept (loop)
    std::vector<std::weak_ptr<Caller>> callers; ///< connections being served (loop)
    bool closed = false;                        ///< close() ran (loop)
};

void InstanceSocket::Door::open() {
    sockaddr_un address{};
    if (!addressOf(path, address)) {
        cannotServe(path, "the path is too long for a local socket");
        return;
    }
    vantrel::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener) {
        cannotServe(path, std::error_code(errno, std::system_category()).message());
        return;
    }
    // The folder's lock is ours: whatever is there was left by a relay that ended.
    ::unlink(path.c_str());
    // Made 0600 at once; in the moment before, the uid check still turns others away.
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0 || ::listen(listener.get(), 4) != 0) {
        cannotServe(path, std::error_code(errno, std::system_category()).message());
        return;
    }
    std::error_code error;
    acceptor.assign(Protocol(), listener.get(), error);
    if (error) {
        cannotServe(path, error.message());
        ::unlink(path.c_str());
        return;
    }
    (void)listener.release(); // the acceptor owns it now
    listening.store(true);
    accept();
}

void InstanceSocket::Door::accept() {
    acceptor.async_accept(
        [self = shared_from_this()](const std::error_code& error, Protocol::socket socket) {
            if (self->closed) {
                return;
            }
            if (error) {
                self->retry.expires_after(kAcceptRetry);
                self->retry.async_wait([self](const std::error_code& cancelled) {
                    if (!cancelled && !self->closed) {
                        self->accept();
                    }
                });
                return;
            }
            self->serve(std::move(socket));
            self->accept();
        });
}

void InstanceSocket::Door::serve(Protocol::socket socket) {
    if (!sameUser(socket.native_handle())) {
        vantrel::log(vantrel::LogLevel::Warning,
                     "Refused a request on " + path.string() + " from another user");
        return;
    }
    auto caller = std::make_shared<Caller>(std::move(socket));
    std::erase_if(callers, [](const std::weak_ptr<Caller>& gone) { return gone.expired(); });
    callers.push_back(caller);
    caller->deadline.expires_after(kRequestWait);
    caller->deadline.async_wait(
        [weak = std::weak_ptr<Caller>(caller)](const std::error_code& error) {
            if (auto late = weak.lock(); late && !error) {
                std::error_code ignored;
                late->socket.close(ignored); // its read ends, and with it the caller
            }
        });
    read(caller);
}

void InstanceSocket::Door::read(const std::shared_ptr<Caller>& caller) {
    caller->socket.async_read_some(
        asio::buffer(caller->buffer),
        [self = shared_from_this(), caller](const std::error_code& error, std::size_t n) {
            if (self->closed || error) {
                caller->deadline.cancel();
                return; // closed, timed out, or the caller left before saying a whole line
            }
            caller->request.append(caller->buffer.data(), n);
            if (caller->request.size() < kLongestRequest && caller->request.back() != '\n') {
                self->read(caller);
                return;
            }
            caller->deadline.cancel();
            if (caller->request != kShowRequest) {
                return;
            }
            vantrel::log("Another start asked for the preferences window: shown");
            self->queue.post([alive = self->alive, onShow = self->onShow] {
                if (alive->load()) {
                    onShow();
                }
            });
            asio::async_write(caller->socket, asio::buffer(kShownAnswer),
                              [caller](const std::error_code&, std::size_t) {});
        });
}

void InstanceSocket::Door::close() {
    closed = true;
    std::error_code ignored;
    if (listening.exchange(false)) {
        acceptor.close(ignored);
        ::unlink(path.c_str());
    }
    retry.cancel();
    for (const auto& weak : callers) {
        if (auto caller = weak.lock()) {
            caller->socket.close(ignored);
            caller->deadline.cancel();
        }
    }
    callers.clear();
}

InstanceSocket::InstanceSocket(std::filesystem::path path, vantrel::Executor& queue,
                               std::function<void()> onShow, vantrel::EventLoop& loop)
    : loop_(loop), door_(std::make_shared<Door>(loop, std::move(path), queue, std::move(onShow))) {
    loop_.runAndWait([door = door_] { door->open(); });
}

InstanceSocket::~InstanceSocket() {
    door_->alive->store(false);
    loop_.runAndWait([door = door_] { door->close(); });
}

bool InstanceSocket::serving() const {
    return door_->listening.load();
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
