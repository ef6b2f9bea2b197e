/*
 * Checks that SerialQueue runs its tasks one by one and in order, holds them while suspended, and
 * in OwnThread mode finishes them before its destructor returns. The first two tests repeat their
 * body for both modes. There the tasks write to captured locals, and the test thread waits on a
 * promise set by a later task before it reads the final results.
 */
#include "platform/SerialQueue.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace vantrel {
namespace {

using namespace std::chrono_literals;

TEST(SerialQueueTest, RunsOneTaskAtATimeInOrderInBothModes) {
    for (auto mode : {SerialQueue::Mode::OnTarget, SerialQueue::Mode::OwnThread}) {
        SerialQueue queue(mode);
        std::atomic<int> running{0};
        std::atomic<int> overlap{0};
        std::vector<int> order; // touched only by the queue's tasks, one at a time
        std::promise<void> done;
        for (int i = 0; i < 200; ++i) {
            queue.post([&, i] {
                // fetch_add returns the count before the add, so anything but 0 means another task
                // has not reached its fetch_sub yet.
                if (running.fetch_add(1) != 0) {
                    ++overlap;
                }
                order.push_back(i);
                running.fetch_sub(1);
            });
        }
        // Posted last, so it runs after the 200 tasks; waiting on its future also makes order
        // readable here without a lock.
        queue.post([&] { done.set_value(); });
        ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
        EXPECT_EQ(overlap.load(), 0);
        ASSERT_EQ(order.size(), 200U);
        for (int i = 0; i < 200; ++i) {
            EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
        }
    }
}

TEST(SerialQueueTest, SuspendAndResumeBalance) {
    for (auto mode : {SerialQueue::Mode::OnTarget, SerialQueue::Mode::OwnThread}) {
        SerialQueue queue(mode);
        std::atomic<int> ran{0};
        queue.suspend();
        queue.suspend();
        queue.post([&] { ++ran; });
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(ran.load(), 0);
        // Suspends are counted: 2 after the calls above, 1 after this resume, so the task stays
        // held until the next one brings the count to 0.
        queue.resume();
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(ran.load(), 0) << "one resume too few";
        EXPECT_TRUE(queue.isSuspended());
        queue.resume();
        std::promise<void> done;
        queue.post([&] { done.set_value(); });
        ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
        EXPECT_EQ(ran.load(), 1);

        test::LogCapture log;
        queue.resume(); // unbalanced: logged, ignored
        EXPECT_TRUE(log.contains("resume without a matching suspend"));
        EXPECT_FALSE(queue.isSuspended());
    }
}

TEST(SerialQueueTest, OwnThreadFinishesQueuedTasksWhenDestroyed) {
    std::atomic<int> ran{0};
    {
        // The inner scope destroys the queue while tasks can still be waiting; ran is declared
        // outside it because they go on counting until the destructor returns.
        SerialQueue queue(SerialQueue::Mode::OwnThread);
        for (int i = 0; i < 10; ++i) {
            queue.post([&] {
                std::this_thread::sleep_for(1ms);
                ++ran;
            });
        }
    }
    EXPECT_EQ(ran.load(), 10);
}

} // namespace
} // namespace vantrel
