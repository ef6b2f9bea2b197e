#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <system_error>

struct pollfd;

namespace vantrel {

class EventLoop;

/// The time base of every wait that behaviour counts in steps (a reader's wait, a poll
/// interval, a retry period). The program runs on steadyClock(); tests substitute a
/// ManualClock so a scenario of many steps runs without sleeping through them.
class Clock {
public:
    /// A point on the monotonic time line of this clock.
    using TimePoint = std::chrono::steady_clock::time_point;
    /// A span of time on this clock.
    using Duration = std::chrono::steady_clock::duration;

    virtual ~Clock() = default;

    /// The current time on this clock.
    virtual TimePoint now() const = 0;

    /// Waits until one of `fds` is ready or `timeout` has passed on this clock, as ::poll does
    /// (a negative timeout waits without limit). Returns the number of ready entries, 0 when
    /// the time passed, or -1 with errno set. An interrupted wait resumes until its deadline.
    virtual int poll(pollfd* fds, std::size_t count, Duration timeout) = 0;

    /// Calls `wake` once, on a thread of the clock's, when the clock reaches `when`. The
    /// callback must be short and must not throw; it may call wakeAt again.
    virtual void wakeAt(TimePoint when, std::function<void()> wake) = 0;
};

/// The real monotonic clock (std::chrono::steady_clock), whose wake-ups are timers of an event
/// loop and run on the loop's thread.
class SteadyClock final : public Clock {
public:
    /// A clock waking on `loop`, which must outlive every wake-up asked for.
    explicit SteadyClock(EventLoop& loop) : loop_(loop) {}

    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    int poll(pollfd* fds, std::size_t count, Duration timeout) override;
    void wakeAt(TimePoint when, std::function<void()> wake) override;

private:
    EventLoop& loop_;
};

/// The real monotonic clock waking on coreLoop(); lives for the whole process.
Clock& steadyClock();

/// Makes sure the thread of the core loop, which serves steadyClock()'s wake-ups, runs, so
/// that a start that cannot get it can say so; the system's error when it does not (a later
/// call asks again). Call from one thread at a time.
std::error_code startSteadyClockWakeups();

} // namespace vantrel
