#include "platform/Clock.h"

#include "platform/EventLoop.h"

#include <asio/steady_timer.hpp>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <poll.h>
#include <time.h>

namespace vantrel {

int SteadyClock::poll(pollfd* fds, std::size_t count, Duration timeout) {
    if (timeout < Duration::zero()) {
        for (;;) {
            const int r = ::ppoll(fds, count, nullptr, nullptr);
            if (r >= 0 || errno != EINTR) {
                return r;
            }
        }
    }
    // A signal must not shorten the wait: resume with what is left until the deadline.
    const TimePoint deadline = now() + timeout;
    for (;;) {
        const auto left = std::max(deadline - now(), Duration::zero());
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        const int r = ::ppoll(fds, count, &ts, nullptr);
        if (r >= 0 || errno != EINTR) {
            return r;
        }
    }
}

void SteadyClock::wakeAt(TimePoint when, std::function<void()> wake) {
    // A timer of its own per wake-up: callers drop the ones they no longer want by a token
    // of theirs, so none is ever cancelled, and one that is due soon never waits behind
    // another. The handler keeps its timer alive until it has run.
    auto timer = std::make_shared<asio::steady_timer>(loop_.context(), when);
    timer->async_wait([timer, wake = std::move(wake)](const std::error_code& error) {
        if (!error) {
            wake();
        }
    });
}

std::error_code startSteadyClockWakeups() {
    EventLoop& loop = coreLoop();
    return loop.started() ? std::error_code() : loop.start();
}

Clock& steadyClock() {
    static SteadyClock clock(coreLoop());
    return clock;
}

} // namespace vantrel
