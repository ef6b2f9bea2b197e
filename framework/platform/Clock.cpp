#include "platform/Clock.h"

#include "platform/Log.h"
#include "platform/Thread.h"

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <poll.h>
#include <queue>
#include <time.h>
#include <vector>

namespace vantrel {
namespace {

// Wake-ups of the real clock: one thread for the whole process, sleeping until the earliest.
// A thread the system does not give is asked for again at the next wake-up added; the wake-ups
// wait in the queue meanwhile.
class WakeScheduler {
public:
    std::error_code start() {
        std::lock_guard guard(mutex_);
        return startLocked();
    }

    void add(Clock::TimePoint when, std::function<void()> wake) {
        {
            std::lock_guard guard(mutex_);
            queue_.push(Entry{when, next_++, std::move(wake)});
            if (const auto error = startLocked(); error && error != startError_) {
                startError_ = error;
                log(LogLevel::Error, "Cannot start the timer thread: " + error.message() +
                                         "; timers wait and it is tried again");
            }
        }
        changed_.notify_one();
    }

private:
    struct Entry {
        Clock::TimePoint when;
        std::uint64_t order;
        std::function<void()> wake;
        bool operator>(const Entry& other) const {
            return when != other.when ? when > other.when : order > other.order;
        }
    };

    std::error_code startLocked() {
        if (started_) {
            return {};
        }
        Thread thread;
        if (auto error = thread.start("timer", [this] { run(); })) {
            return error;
        }
        thread.detach(); // leaked with the scheduler: timers may fire while the process ends
        started_ = true;
        startError_.clear();
        return {};
    }

    void run() {
        std::unique_lock guard(mutex_);
        for (;;) {
            if (queue_.empty()) {
                changed_.wait(guard);
                continue;
            }
            const auto when = queue_.top().when;
            if (std::chrono::steady_clock::now() < when) {
                changed_.wait_until(guard, when);
                continue;
            }
            auto wake = std::move(const_cast<Entry&>(queue_.top()).wake); // NOLINT: popped next
            queue_.pop();
            guard.unlock();
            wake();
            guard.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_;
    std::uint64_t next_ = 0;
    bool started_ = false;       ///< the thread runs
    std::error_code startError_; ///< why it last did not start, said once
};

WakeScheduler& wakeScheduler() {
    // Leaked on purpose: timers may still fire while static destructors run at exit.
    static auto* scheduler = new WakeScheduler; // NOLINT
    return *scheduler;
}

class SteadyClock final : public Clock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }

    int poll(pollfd* fds, std::size_t count, Duration timeout) override {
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

    void wakeAt(TimePoint when, std::function<void()> wake) override {
        wakeScheduler().add(when, std::move(wake));
    }
};

} // namespace

std::error_code startSteadyClockWakeups() {
    return wakeScheduler().start();
}

Clock& steadyClock() {
    static SteadyClock clock;
    return clock;
}

} // namespace vantrel
