#include "platform/LoopTimer.h"

#include "platform/EventLoop.h"
#include "platform/Thread.h"
#include "platform/Timer.h"

#include <asio/steady_timer.hpp>

#include <cstdint>
#include <optional>

namespace vantrel {

struct LoopTimer::State {
    State(EventLoop& l, Clock& c, Handler h) : loop(l), clock(c), handler(std::move(h)) {
        if (dynamic_cast<SteadyClock*>(&clock) != nullptr) {
            steady.emplace(loop.context());
        }
    }

    EventLoop& loop;
    Clock& clock;
    const Handler handler;
    std::optional<asio::steady_timer> steady; ///< the real clock's timer, reused
    std::uint64_t arming = 0;                 ///< tells the current arming from earlier ones

    // The firing of `armed`, on the loop: runs unless the timer was moved or cancelled since.
    static void fire(const std::weak_ptr<State>& weak, std::uint64_t armed) {
        if (const auto self = weak.lock(); self && self->arming == armed) {
            runHandler(self->handler, "a timer of the event loop");
        }
    }
};

LoopTimer::LoopTimer(EventLoop& loop, Clock& clock, Handler handler)
    : state_(std::make_shared<State>(loop, clock, std::move(handler))) {}

// Nothing is touched here: the destructor may run off the loop once the loop is done with the
// timer's owner, while a firing already on its way still runs there. That firing finds the
// state gone, or (holding it a moment longer) lets it go on the loop.
LoopTimer::~LoopTimer() = default;

void LoopTimer::setNextFire(Clock::TimePoint when) {
    State& state = *state_;
    const std::uint64_t armed = ++state.arming;
    if (when == Timer::distantFuture()) {
        if (state.steady) {
            state.steady->cancel();
        }
        return;
    }
    const std::weak_ptr<State> weak = state_;
    if (state.steady) {
        // Moving the expiry cancels the wait before, whose handler then finds its arming old.
        state.steady->expires_at(when);
        state.steady->async_wait([weak, armed](const std::error_code& error) {
            if (!error) {
                State::fire(weak, armed);
            }
        });
        return;
    }
    if (when <= state.clock.now()) {
        state.loop.post([weak, armed] { State::fire(weak, armed); });
        return;
    }
    // The clock's thread only hands the firing to the loop, where the arming is looked at.
    state.clock.wakeAt(when, [weak, armed] {
        if (const auto self = weak.lock()) {
            self->loop.post([weak, armed] { State::fire(weak, armed); });
        }
    });
}

void LoopTimer::cancel() {
    ++state_->arming;
    if (state_->steady) {
        state_->steady->cancel();
    }
}

} // namespace vantrel
