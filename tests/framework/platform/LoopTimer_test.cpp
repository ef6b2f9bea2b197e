#include "platform/LoopTimer.h"

#include "platform/EventLoop.h"
#include "platform/ManualClock.h"
#include "platform/Timer.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>
#include <vector>

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// Runs `task` on `loop` and returns once it has run.
void onLoop(EventLoop& loop, const std::function<void()>& task) {
    std::promise<void> done;
    loop.post([&] {
        task();
        done.set_value();
    });
    done.get_future().wait();
}

// Returns once the loop has run what its handlers handed it so far. What a handler posts waits
// until that handler returns, so a task posted from another thread meanwhile could come
// first; a task posted from the loop comes after it.
void settle(EventLoop& loop) {
    std::promise<void> done;
    loop.post([&] { loop.post([&] { done.set_value(); }); });
    done.get_future().wait();
}

// Every step runs on the loop, where the timer lives; a firing is counted once the loop has
// run what the step posted. A firing already handed to the loop when its arming is moved or
// cancelled (the clock reached it while the loop was busy) must not run.
TEST(LoopTimerTest, FiresOnceForItsLatestArmingOnAManualClock) {
    EventLoop loop;
    ASSERT_FALSE(loop.start());
    ManualClock clock;
    std::vector<std::thread::id> fired;
    std::unique_ptr<LoopTimer> timer;
    onLoop(loop, [&] {
        timer = std::make_unique<LoopTimer>(loop, clock,
                                            [&] { fired.push_back(std::this_thread::get_id()); });
    });

    struct Step {
        const char* what;
        std::function<void()> act; // on the loop
        std::size_t firedAfter;
    };
    const Step steps[] = {
        {"armed, not due yet",
         [&] {
             timer->setNextFire(clock.now() + 100ms);
             clock.advance(99ms);
         },
         0},
        {"due", [&] { clock.advance(1ms); }, 1},
        {"one-shot: nothing more", [&] { clock.advance(1h); }, 1},
        {"moved later before it was due",
         [&] {
             timer->setNextFire(clock.now() + 10ms);
             timer->setNextFire(clock.now() + 50ms);
             clock.advance(10ms);
         },
         1},
        {"the later arming", [&] { clock.advance(40ms); }, 2},
        {"moved after the clock handed its firing to the busy loop",
         [&] {
             timer->setNextFire(clock.now() + 10ms);
             clock.advance(10ms);
             timer->setNextFire(clock.now() + 1h);
         },
         2},
        {"cancelled after the clock handed its firing on",
         [&] {
             timer->setNextFire(clock.now() + 10ms);
             clock.advance(10ms);
             timer->cancel();
             clock.advance(2h);
         },
         2},
        {"disarmed by the distant future",
         [&] {
             timer->setNextFire(clock.now() + 10ms);
             timer->setNextFire(Timer::distantFuture());
             clock.advance(1h);
         },
         2},
        {"a time passed fires on the loop's next turn",
         [&] { timer->setNextFire(Timer::distantPast()); }, 3},
    };
    for (const auto& step : steps) {
        onLoop(loop, step.act);
        settle(loop);
        EXPECT_EQ(fired.size(), step.firedAfter) << step.what;
    }
    std::thread::id loopThread;
    onLoop(loop, [&] {
        loopThread = std::this_thread::get_id();
        timer.reset();
    });
    for (const auto& thread : fired) {
        EXPECT_EQ(thread, loopThread);
    }
}

// On the real clock: a timer moved at every step fires only for its last arming, at that
// arming's time (after a timer due earlier, before one due later), on the loop.
TEST(LoopTimerTest, RealClockFiresOnlyTheLatestArmingInTimeOrder) {
    EventLoop loop;
    ASSERT_FALSE(loop.start());
    std::vector<std::string> order;
    std::promise<void> last;
    std::unique_ptr<LoopTimer> moved;
    std::unique_ptr<LoopTimer> before;
    std::unique_ptr<LoopTimer> after;
    onLoop(loop, [&] {
        Clock& clock = steadyClock();
        moved = std::make_unique<LoopTimer>(loop, clock, [&] { order.push_back("moved"); });
        before = std::make_unique<LoopTimer>(loop, clock, [&] { order.push_back("before"); });
        after = std::make_unique<LoopTimer>(loop, clock, [&] {
            order.push_back("after");
            last.set_value();
        });
        const auto now = clock.now();
        for (int n = 1; n <= 50; ++n) {
            moved->setNextFire(now + n * 1ms); // a stream's hold, moved at every read
        }
        before->setNextFire(now + 20ms);
        after->setNextFire(now + 80ms);
    });
    last.get_future().wait();
    onLoop(loop, [&] {
        moved.reset();
        before.reset();
        after.reset();
    });
    EXPECT_EQ(order, (std::vector<std::string>{"before", "moved", "after"}));
}

} // namespace
} // namespace vantrel
