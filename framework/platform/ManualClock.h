#pragma once

#include "platform/Clock.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace vantrel {

/// A clock that moves only when told to: waits on it end when advance() reaches their
/// deadline (or, for poll, when a descriptor is really ready). Meant for tests that drive a
/// timed scenario step by step. Destroy it only after every thread waiting on it has ended.
class ManualClock final : public Clock {
public:
    /// Starts at an arbitrary fixed time point.
    ManualClock();
    ~ManualClock() override;

    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    /// The current manual time.
    TimePoint now() const override;
    /// Real poll on `fds` that also ends when the manual time reaches now() + timeout.
    int poll(pollfd* fds, std::size_t count, Duration timeout) override;
    /// Runs `wake` from advance() once the manual time reaches `when`.
    void wakeAt(TimePoint when, std::function<void()> wake) override;

    /// Moves the time forward by `step`, ending the waits and running the wake-ups now due.
    void advance(Duration step);

    /// How many poll() calls have started so far.
    std::uint64_t pollsStarted() const;
    /// Waits (in real time, at most `limit`) until at least `count` poll() calls have started
    /// and every started call is blocked or finished; true when that happened in time.
    bool waitForPolls(std::uint64_t count,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;

private:
    /// One thread blocked in poll().
    struct Sleeper {
        TimePoint deadline; ///< manual time at which the wait ends
        int eventFd;        ///< written to wake the sleeper when the time moves
    };
    /// One pending wakeAt() callback.
    struct WakeUp {
        TimePoint when;             ///< manual time at which it runs
        std::function<void()> wake; ///< the callback
    };

    mutable std::mutex mutex_;                ///< guards every field below
    mutable std::condition_variable changed_; ///< signalled when a poll starts or blocks
    TimePoint now_;                           ///< the manual time
    std::vector<Sleeper*> sleepers_;          ///< threads blocked in poll()
    std::vector<WakeUp> wakeUps_;             ///< callbacks waiting for their time
    std::uint64_t pollsStarted_ = 0;          ///< poll() calls entered
    std::uint64_t pollsBlocked_ = 0;          ///< poll() calls that have blocked or returned
};

} // namespace vantrel
