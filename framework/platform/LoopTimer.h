#pragma once

#include "platform/Clock.h"

#include <functional>
#include <memory>

namespace vantrel {

class EventLoop;

/// A one-shot timer of a component whose state lives on one event loop (a port's read hold
/// and cycle): armed, moved and cancelled on the loop, its handler run there, and no lock
/// taken, so a timer that a stream moves at every read costs the loop no lock. On the real
/// clock it is one Asio timer of the loop, reused for every arming; on another clock (a
/// test's ManualClock, whose wake-ups come on the thread that moves it) the wake-up is posted
/// to the loop. A firing whose arming was moved or cancelled before it ran does not run.
/// Unlike Timer, nothing of it may be called from another thread.
class LoopTimer {
public:
    /// The work done at a firing.
    using Handler = std::function<void()>;

    /// A timer that is not armed; `loop` and `clock` must outlive it.
    LoopTimer(EventLoop& loop, Clock& clock, Handler handler);
    /// Disarms the timer: a firing on its way does not run. On the loop, or once the loop is
    /// done with the timer's owner.
    ~LoopTimer();
    LoopTimer(const LoopTimer&) = delete;
    LoopTimer& operator=(const LoopTimer&) = delete;

    /// Fires once at `when` in place of any earlier arming (a time passed: on the loop's next
    /// turn); Timer::distantFuture() disarms it.
    void setNextFire(Clock::TimePoint when);
    /// Disarms it.
    void cancel();

private:
    struct State;
    std::shared_ptr<State> state_; ///< shared, weakly, with the wake-ups on their way
};

} // namespace vantrel
