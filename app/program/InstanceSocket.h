#pragma once

#include "platform/Executor.h"
#include "platform/Thread.h"
#include "platform/UniqueFd.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

namespace relay {

/// The running relay's door for a later start on the same settings folder: a local (AF_UNIX)
/// socket beside relay.lock. A start refused by the lock asks through it for the running
/// relay's preferences window, so a relay whose tray is gone (or never came) is never out of
/// reach. Only the same user is served: the socket is 0600 and each caller's uid is checked
/// (SO_PEERCRED) before its request is read. Accepts on a thread of its own, since the main
/// queue may be Qt's loop, which cannot wait on a descriptor of the relay's; `onShow` runs on
/// `queue`. A socket that cannot be made is said once in the log, and nothing is served.
class InstanceSocket {
public:
    /// The socket's name in the settings folder.
    static constexpr const char* kFileName = "relay.sock";

    /// Serves `path` until destroyed. Only the holder of the folder's lock may: a file left
    /// there by a relay that ended is replaced.
    InstanceSocket(std::filesystem::path path, vantrel::Executor& queue,
                   std::function<void()> onShow);
    /// Stops the thread and removes the socket; `onShow` is not called after this returns.
    ~InstanceSocket();

    InstanceSocket(const InstanceSocket&) = delete;
    InstanceSocket& operator=(const InstanceSocket&) = delete;

    /// Whether requests are served.
    bool serving() const { return thread_.joinable(); }

    /// What came of asking the relay behind `path` for its preferences window.
    enum class Answer {
        Shown,      ///< it took the request
        NoWindow,   ///< nothing listens there (a relay without a window, or one that ended)
        NotAnswered ///< something listens but gave no answer within `wait`
    };
    /// Asks the relay behind `path` to show its preferences window; waits at most `wait`.
    static Answer askToShowPreferences(const std::filesystem::path& path,
                                       std::chrono::milliseconds wait);

private:
    void run();
    /// Reads one caller's request and answers it.
    void serve(vantrel::UniqueFd connection);

    std::filesystem::path path_;               ///< the socket file
    vantrel::Executor& queue_;                 ///< where onShow runs
    std::function<void()> onShow_;             ///< what a request runs
    std::shared_ptr<std::atomic<bool>> alive_; ///< false once destruction began
    vantrel::UniqueFd listener_;               ///< the listening socket
    vantrel::UniqueFd stopEvent_;              ///< an eventfd that ends the thread
    vantrel::Thread thread_;                   ///< runs run()
};

} // namespace relay
