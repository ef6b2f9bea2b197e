#pragma once

#include "platform/Executor.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace vantrel {

/// A thread's run loop: runs the tasks posted to it, in posting order, on the thread that
/// runs it, until stopped. Timers scheduled on it (Timer) arrive as posted tasks.
class RunLoop final : public Executor {
public:
    RunLoop() = default;
    ~RunLoop() override = default;

    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    /// The main thread's run loop; what mainQueue() means unless a front-end replaced it.
    static RunLoop& main();
    /// The run loop the calling thread is running now, or nullptr.
    static RunLoop* current();

    /// Queues a task; safe from any thread, also before the loop runs and after it stopped.
    void post(Task task) override;

    /// Runs tasks until stop() is called (a stop that came before run() ends it at once).
    void run();
    /// Runs tasks until `done` returns true (checked after each task and at the start) or
    /// `timeout` has passed; returns the last value of `done`.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    /// Runs tasks for `duration`, then returns.
    void runFor(std::chrono::milliseconds duration);
    /// Runs the tasks queued now (not those they post) and returns.
    void drain();

    /// Makes the current or next run() return after the task it is running.
    void stop();
    /// Whether some thread is inside run(), runUntil() or runFor() of this loop.
    bool isRunning() const { return running_.load(); }

private:
    /// Runs tasks until stop(), `done` or `deadline`, whichever comes first.
    bool runLoop(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline);

    std::mutex mutex_;                 ///< guards tasks_ and stopRequested_
    std::condition_variable wake_;     ///< signalled by post() and stop()
    std::deque<Task> tasks_;           ///< tasks not yet run
    bool stopRequested_ = false;       ///< a stop() not yet honoured
    std::atomic<bool> running_{false}; ///< a thread is running the loop
};

} // namespace vantrel
