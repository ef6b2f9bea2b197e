#pragma once

#include "platform/EventLoop.h"
#include "platform/Executor.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

namespace relay {

/// The running relay's door for a later start on the same settings folder: a local (AF_UNIX)
/// socket beside relay.lock. A start refused by the lock asks through it for the running
/// relay's preferences window, so a relay whose tray is gone (or never came) is never out of
/// reach. Only the same user is served: the socket is 0600 and each caller's uid is checked
/// (SO_PEERCRED) before its request is read. The listener and every caller's connection wait
/// on `loop` (the core loop unless given), so the door has no thread of its own and a caller
/// that says nothing holds up no other; `onShow` runs on `queue`. A socket that cannot be made
/// is said once in the log, and nothing is served.
class InstanceSocket {
public:
    /// The socket's name in the settings folder.
    static constexpr const char* kFileName = "relay.sock";

    /// Serves `path` until destroyed. Only the holder of the folder's lock may: a file left
    /// there by a relay that ended is replaced. Made off `loop`, it waits for the loop to set
    /// the socket up (the loop must run).
    InstanceSocket(std::filesystem::path path, vantrel::Executor& queue,
                   std::function<void()> onShow, vantrel::EventLoop& loop = vantrel::coreLoop());
    /// Closes the socket and every caller's connection and removes the file; `onShow` is not
    /// called after this returns. Off the loop it waits for the loop (which must run).
    ~InstanceSocket();

    InstanceSocket(const InstanceSocket&) = delete;
    InstanceSocket& operator=(const InstanceSocket&) = delete;

    /// Whether requests are served.
    bool serving() const;

    /// What came of asking the relay behind `path` for its preferences window.
    enum class Answer {
        Shown,      ///< it took the request
        NoWindow,   ///< nothing listens there (a relay without a window, or one that ended)
        NotAnswered ///< something listens but gave no answer within `wait`
    };
    /// Asks the relay behind `path` to show its preferences window; waits at most `wait`.
    /// Blocks the calling thread: for a start that serves nothing yet, never on the loop.
    static Answer askToShowPreferences(const std::filesystem::path& path,
                                       std::chrono::milliseconds wait);

    /// The door's state, shared with its handlers on the loop.
    struct Door;

private:
    vantrel::EventLoop& loop_;   ///< where the socket and its callers wait
    std::shared_ptr<Door> door_; ///< touched on the loop only, but for its fixed members
};

} // namespace relay
