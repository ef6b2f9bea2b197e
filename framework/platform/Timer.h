#pragma once

#include "platform/Clock.h"
#include "platform/Executor.h"

#include <functional>
#include <memory>

namespace vantrel {

/// A repeating (or one-shot) timer whose handler runs on an executor: a serial queue, the
/// global pool or a run loop. Firings that come while the handler is still queued or running
/// are merged into one. The next firing can be moved from any thread.
class Timer {
public:
    /// The work done at each firing.
    using Handler = std::function<void()>;

    /// A timer that first fires at `firstFire`, then every `interval` (zero: fires once), with
    /// the handler on `queue`; time is read from `clock`. Queue and clock must outlive the
    /// timer's last firing.
    Timer(Executor& queue, Clock::TimePoint firstFire, Clock::Duration interval, Handler handler,
          Clock& clock = steadyClock());
    /// Cancels the timer; a handler already running finishes on its own.
    ~Timer();

    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    /// Moves the next firing to `when` (distantPast(): at once; distantFuture(): never, until
    /// moved again); later firings follow every interval from there. Safe from any thread.
    void setNextFire(Clock::TimePoint when);
    /// The time of the next firing (distantFuture() when none is due or after cancel()).
    Clock::TimePoint nextFire() const;
    /// Stops every later firing; safe from any thread and from inside the handler.
    void cancel();
    /// Whether cancel() has run.
    bool isCancelled() const;

    /// A time point that never comes.
    static Clock::TimePoint distantFuture();
    /// A time point that has always passed.
    static Clock::TimePoint distantPast();

private:
    struct State;
    std::shared_ptr<State> state_; ///< shared with the clock's pending wake-ups
};

} // namespace vantrel
