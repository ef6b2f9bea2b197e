/*
 * Checks when a Timer fires, how its fire date moves and how it stops. On a ManualClock time
 * passes only through advance, and a due timer merely posts its handler to the RunLoop, so nothing
 * is counted until drain runs it on the test's thread. The real clock test uses an EventLoop
 * thread instead, hence its atomic counters and sleeps.
 */
#include "platform/EventLoop.h"
#include "platform/ManualClock.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vantrel {
namespace {

using namespace std::chrono_literals;

TEST(TimerTest, RepeatsOnAManualClockAndItsFireDateMoves) {
    ManualClock clock;
    RunLoop loop;
    int fired = 0;
    Timer timer(
        loop, clock.now() + 3s, 3s, [&] { ++fired; }, clock);
    struct Step {
        Clock::Duration advance;
        int expected;
    };
    // Summed up, the clock stands at 2.9, 3, 6, 8 and 9 s; the firings fall on 3, 6 and 9, so the
    // step to 8 s adds none.
    const Step steps[] = {{2900ms, 0}, {100ms, 1}, {3s, 2}, {2s, 2}, {1s, 3}};
    for (const auto& s : steps) {
        clock.advance(s.advance);
        loop.drain();
        EXPECT_EQ(fired, s.expected);
    }
    timer.setNextFire(Timer::distantFuture()); // paused
    clock.advance(1h);
    loop.drain();
    EXPECT_EQ(fired, 3);
    timer.setNextFire(Timer::distantPast()); // at once, then every interval from now
    loop.drain();
    EXPECT_EQ(fired, 4);
    // The interval counts from the firing just forced, not from the old 3 s grid, so one more is
    // due exactly now.
    clock.advance(3s);
    loop.drain();
    EXPECT_EQ(fired, 5);
    timer.cancel();
    clock.advance(10s);
    loop.drain();
    EXPECT_EQ(fired, 5);
    EXPECT_EQ(timer.nextFire(), Timer::distantFuture());
}

TEST(TimerTest, FiresOnTheRealClockAndMovesFromAnotherThread) {
    EventLoop queue;
    ASSERT_FALSE(queue.start());
    std::atomic<int> fired{0};
    Timer timer(queue, Timer::distantPast(), 10ms, [&] { ++fired; });
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (fired < 5 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_GE(fired.load(), 5);
    std::thread([&] { timer.setNextFire(Timer::distantFuture()); }).join();
    std::this_thread::sleep_for(30ms); // a firing already queued may still run
    const int paused = fired;
    // Room for about ten firings at 10 ms, had the timer not been paused.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(fired.load(), paused);

    // One-shot: fires once.
    std::atomic<int> once{0};
    Timer single(queue, std::chrono::steady_clock::now() + 5ms, Clock::Duration::zero(),
                 [&] { ++once; });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(once.load(), 1);
}

TEST(TimerTest, CancelFromInsideTheHandlerAndSlowHandlersMerge) {
    ManualClock clock;
    RunLoop loop;
    int fired = 0;
    std::unique_ptr<Timer> timer;
    // The handler reaches the timer through the pointer declared above, which is set by the time
    // drain first runs the handler.
    timer = std::make_unique<Timer>(
        loop, Timer::distantPast(), 10ms,
        [&] {
            if (++fired == 2) {
                // Called while the handler itself is running, so a cancel that waited for the
                // handler to end would wait for itself.
                timer->cancel();
            }
        },
        clock);
    clock.advance(10ms);
    clock.advance(10ms); // the handler has not run yet: merged with the queued one
    loop.drain();
    EXPECT_EQ(fired, 1);
    clock.advance(10ms);
    loop.drain();
    EXPECT_EQ(fired, 2);
    clock.advance(50ms);
    loop.drain();
    EXPECT_EQ(fired, 2);
    EXPECT_TRUE(timer->isCancelled());
}

} // namespace
} // namespace vantrel
