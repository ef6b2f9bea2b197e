#pragma once

#include "platform/Executor.h"
#include "platform/Thread.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <functional>
#include <system_error>

namespace vantrel {

/// The core's event loop: one asio::io_context run by one thread. The headset port, the device
/// folder, the client sockets, the system bus and every timer of the core wait here, and the
/// core's decisions run here, so nothing on the path of a reading changes thread or takes a
/// lock. A handler must never block: what waits becomes a timer or a readiness wait on the
/// loop. Posting is safe from any thread.
class EventLoop final : public Executor {
public:
    /// A loop that runs nothing until run() or start().
    EventLoop();
    /// Stops the loop and joins its thread if start() made one; must not run on that thread.
    ~EventLoop() override;

    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    /// The io_context that the loop's descriptors, sockets and timers are made on.
    asio::io_context& context() { return context_; }

    /// Queues a task for the loop; never runs it on the caller's stack. A task that throws is
    /// said in the log and the loop goes on.
    void post(Task task) override;
    /// Runs `task` now when the caller is the loop's thread, else posts it.
    void dispatch(Task task);
    /// Runs `task` on the loop and returns when it has run, behind what was posted before it;
    /// at once when the caller is the loop's thread or the loop has stopped (nothing else runs
    /// then). What `task` throws is thrown here. Never call it from a thread the loop waits for.
    void runAndWait(const std::function<void()>& task);

    /// Runs the loop on the calling thread until stop().
    void run();
    /// Runs the loop on a thread of its own ("loop"); the system's error when it gives none.
    [[nodiscard]] std::error_code start();
    /// Makes run() return and ends the thread of start() after the handler running now.
    void stop();
    /// Whether start() gave the loop its thread and stop() has not ended it; ask from the
    /// thread that calls start() and stop().
    bool started() const { return thread_.joinable(); }
    /// Whether the caller is the thread running the loop.
    bool runsHere() const { return context_.get_executor().running_in_this_thread(); }

private:
    mutable asio::io_context context_{1}; ///< mutable: asking which thread runs it changes nothing
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    Thread thread_;
};

/// The process's core loop, running on a thread of its own from its first use. It lives until
/// the process ends.
EventLoop& coreLoop();

} // namespace vantrel
