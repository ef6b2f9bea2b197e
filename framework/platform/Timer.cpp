/*
 * Keeps one next firing time per timer and turns clock wake-ups into handler runs on an executor.
 * Setting a time goes through scheduleLocked(), which either asks the clock for a wake-up or, when
 * the time has passed, goes straight to fireLocked(); that one posts the handler and schedules the
 * following firing. Wake-ups hold the shared state weakly, posted handlers strongly. An outdated
 * wake-up is not withdrawn from the clock but made stale by raising the token.
 */
#include "platform/Timer.h"

#include <mutex>

namespace vantrel {

struct Timer::State : std::enable_shared_from_this<Timer::State> {
    State(Executor& q, Clock::Duration i, Handler h, Clock& c)
        : queue(q), interval(i), handler(std::move(h)), clock(c) {}

    Executor& queue;
    const Clock::Duration interval;
    const Handler handler;
    Clock& clock;

    mutable std::mutex mutex;                       // guards the fields below
    Clock::TimePoint next = Timer::distantFuture(); // the next firing
    std::uint64_t token = 0;                        // tells the current wake-up from stale ones
    bool cancelled = false;
    bool queued = false; // the handler is queued or running

    // With the mutex held: arranges the wake-up for `next`, or fires when it has passed.
    void scheduleLocked() {
        ++token;
        if (cancelled || next == Timer::distantFuture()) {
            return;
        }
        if (next <= clock.now()) {
            fireLocked();
            return;
        }
        clock.wakeAt(next, [weak = weak_from_this(), expected = token] {
            if (auto self = weak.lock()) {
                std::lock_guard guard(self->mutex);
                if (!self->cancelled && self->token == expected) {
                    self->fireLocked();
                }
            }
        });
    }

    // With the mutex held: queues the handler (merging with one still queued) and moves on.
    void fireLocked() {
        if (!queued) {
            queued = true;
            queue.post([self = shared_from_this()] {
                bool run = false;
                {
                    std::lock_guard guard(self->mutex);
                    run = !self->cancelled;
                }
                // Called without the mutex, so the handler may itself call cancel() or
                // setNextFire().
                if (run) {
                    self->handler();
                }
                std::lock_guard guard(self->mutex);
                self->queued = false;
            });
        }
        if (interval <= Clock::Duration::zero()) {
            // A one-shot timer goes back to having no firing due; the new token also disarms a
            // wake-up still pending.
            next = Timer::distantFuture();
            ++token;
            return;
        }
        const auto now = clock.now();
        // Keeps to the original rhythm unless a whole interval was missed: with interval 10 and a
        // firing due at 100, running at 105 gives 110, while at 125 the sum 110 has passed and the
        // next is 135, so missed firings are not made up in a burst.
        next = (next == Timer::distantPast() || next + interval < now) ? now + interval
                                                                       : next + interval;
        scheduleLocked();
    }
};

Timer::Timer(Executor& queue, Clock::TimePoint firstFire, Clock::Duration interval, Handler handler,
             Clock& clock)
    : state_(std::make_shared<State>(queue, interval, std::move(handler), clock)) {
    setNextFire(firstFire);
}

Timer::~Timer() {
    cancel();
}

void Timer::setNextFire(Clock::TimePoint when) {
    std::lock_guard guard(state_->mutex);
    if (state_->cancelled) {
        return;
    }
    state_->next = when;
    state_->scheduleLocked();
}

Clock::TimePoint Timer::nextFire() const {
    std::lock_guard guard(state_->mutex);
    return state_->cancelled ? distantFuture() : state_->next;
}

void Timer::cancel() {
    std::lock_guard guard(state_->mutex);
    state_->cancelled = true;
    ++state_->token;
}

bool Timer::isCancelled() const {
    std::lock_guard guard(state_->mutex);
    return state_->cancelled;
}

Clock::TimePoint Timer::distantFuture() {
    return Clock::TimePoint::max();
}

Clock::TimePoint Timer::distantPast() {
    return Clock::TimePoint::min();
}

} // namespace vantrel
