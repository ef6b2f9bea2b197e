/*
 * Keeps a time that moves only in advance(), while poll() still waits on real descriptors. Each
 * poll() registers a Sleeper with its own eventfd; advance() writes to those whose deadline has
 * come, and the sleeper then rechecks the time itself. wakeAt() callbacks are stored and run on
 * the thread that calls advance(). One mutex guards the shared state, and the two poll counters
 * let waitForPolls() tell when it is time to advance.
 */
#include "platform/ManualClock.h"

#include "platform/UniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace vantrel {

ManualClock::ManualClock() : now_(std::chrono::hours(1000)) {}

ManualClock::~ManualClock() = default;

Clock::TimePoint ManualClock::now() const {
    std::lock_guard guard(mutex_);
    return now_;
}

int ManualClock::poll(pollfd* fds, std::size_t count, Duration timeout) {
    UniqueFd event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!event) {
        return -1;
    }
    Sleeper self{};
    {
        std::lock_guard guard(mutex_);
        ++pollsStarted_;
        // Reading now_ and registering under one lock keeps advance() from slipping in between. A
        // negative timeout maps to the largest time point.
        self.deadline = timeout < Duration::zero() ? TimePoint::max() : now_ + timeout;
        self.eventFd = event.get();
        sleepers_.push_back(&self);
    }
    changed_.notify_all();
    std::vector<pollfd> all(fds, fds + count);
    // Placed last, so indexes below count still match the caller's fds.
    all.push_back(pollfd{event.get(), POLLIN, 0});
    bool counted = false;
    int result = 0;
    for (;;) {
        {
            std::lock_guard guard(mutex_);
            if (now_ >= self.deadline) {
                result = 0;
                break;
            }
            if (!counted) {
                // From here on the caller only waits: a test may take it as idle.
                counted = true;
                ++pollsBlocked_;
                changed_.notify_all();
            }
        }
        // If advance() ran just after the deadline check, its write stays in the eventfd and this
        // call returns at once.
        const int r = ::poll(all.data(), all.size(), -1);
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            result = -1;
            break;
        }
        std::uint64_t drained = 0;
        if (all.back().revents != 0) {
            // Empties the counter, or the next ::poll would return immediately.
            [[maybe_unused]] auto n = ::read(event.get(), &drained, sizeof drained);
        }
        const auto ready = std::count_if(all.begin(), all.end() - 1,
                                         [](const pollfd& p) { return p.revents != 0; });
        if (ready > 0) {
            result = static_cast<int>(ready);
            break;
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        fds[i].revents = result > 0 ? all[i].revents : 0;
    }
    const int saved = errno;
    {
        std::lock_guard guard(mutex_);
        // A wait that ended before blocking counts too, otherwise the two counters would never
        // meet again.
        if (!counted) {
            ++pollsBlocked_;
        }
        // advance() writes to sleepers under this mutex, so self must leave the list before it and
        // its eventfd go away.
        sleepers_.erase(std::find(sleepers_.begin(), sleepers_.end(), &self));
    }
    changed_.notify_all();
    errno = saved;
    return result;
}

void ManualClock::wakeAt(TimePoint when, std::function<void()> wake) {
    std::lock_guard guard(mutex_);
    // A time already reached does not run here but in the next advance().
    wakeUps_.push_back(WakeUp{when, std::move(wake)});
}

void ManualClock::advance(Duration step) {
    std::vector<std::function<void()>> due;
    {
        std::lock_guard guard(mutex_);
        now_ += step;
        for (Sleeper* sleeper : sleepers_) {
            if (now_ >= sleeper->deadline) {
                const std::uint64_t one = 1;
                [[maybe_unused]] auto n = ::write(sleeper->eventFd, &one, sizeof one);
            }
        }
        auto stillWaiting = std::stable_partition(
            wakeUps_.begin(), wakeUps_.end(), [this](const WakeUp& w) { return w.when > now_; });
        // With the time at 10 and wake-ups at 12, 8, 5, the 12 stays and the rest run as 5, 8;
        // equal times keep their order of registration.
        std::stable_sort(stillWaiting, wakeUps_.end(),
                         [](const WakeUp& a, const WakeUp& b) { return a.when < b.when; });
        for (auto it = stillWaiting; it != wakeUps_.end(); ++it) {
            due.push_back(std::move(it->wake));
        }
        wakeUps_.erase(stillWaiting, wakeUps_.end());
    }
    // Outside the lock: a wake-up may schedule the next one.
    for (auto& wake : due) {
        wake();
    }
}

std::uint64_t ManualClock::pollsStarted() const {
    std::lock_guard guard(mutex_);
    return pollsStarted_;
}

bool ManualClock::waitForPolls(std::uint64_t count, std::chrono::milliseconds limit) const {
    std::unique_lock guard(mutex_);
    return changed_.wait_for(
        guard, limit, [&] { return pollsStarted_ >= count && pollsBlocked_ == pollsStarted_; });
}

} // namespace vantrel
