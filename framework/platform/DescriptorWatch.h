#pragma once

#include "platform/EventLoop.h"
#include "platform/UniqueFd.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace vantrel {

/// A descriptor the event loop waits on for reading (an inotify descriptor, a signalfd): each
/// time it is readable its handler runs on the loop, reads what is there, and the wait begins
/// again. It also runs a task on the loop after a delay (to look again for something that
/// went). Started and stopped from any thread; once stop() has returned none of its handlers
/// runs again, so what they refer to may go.
class DescriptorWatch {
public:
    /// What runs on the loop when the descriptor (given as `fd`) is readable; it must read
    /// what is there without blocking.
    using Handler = std::function<void(int fd)>;

    /// Nothing watched yet; `loop` must outlive the watch.
    explicit DescriptorWatch(EventLoop& loop = coreLoop());
    /// Stops the watch.
    ~DescriptorWatch();
    DescriptorWatch(const DescriptorWatch&) = delete;
    DescriptorWatch& operator=(const DescriptorWatch&) = delete;

    /// Owns `fd` (non-blocking) from now on and begins waiting on it; call once. The system's
    /// error when the loop cannot wait on it (the descriptor is then closed).
    std::error_code start(UniqueFd fd, Handler onReadable);
    /// Runs `task` on the loop once `delay` has passed, unless stop() comes first; replaces a
    /// task of an earlier call that has not run yet.
    void after(std::chrono::steady_clock::duration delay, std::function<void()> task);
    /// Ends the waits and closes the descriptor. Unless called on the loop, it waits for a
    /// handler the loop runs now to finish, so none runs after it returns.
    void stop();

    /// The loop the watch waits on.
    EventLoop& loop() const { return loop_; }

private:
    struct State;
    EventLoop& loop_;
    std::shared_ptr<State> state_; ///< shared with the loop's pending waits
};

/// One event of an inotify descriptor.
struct InotifyEvent {
    int watch = -1;         ///< the watch it belongs to
    std::uint32_t mask = 0; ///< what happened (IN_*)
    std::string name;       ///< the entry it names, "" for an event of the watched object
};

/// Every event the non-blocking inotify descriptor `fd` holds now, in order.
std::vector<InotifyEvent> readInotifyEvents(int fd);

} // namespace vantrel
