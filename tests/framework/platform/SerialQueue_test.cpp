/*
 * Checks that a SerialQueue, which runs its tasks on an EventLoop, keeps them apart and in posting
 * order, and that it holds them back while suspended. The tests post a last task that fulfils a
 * promise: as the queue keeps order, what was posted earlier has run by then. Waits on that
 * promise are limited to 5 s, so a stuck queue shows up as a failure.
 */
#include "platform/EventLoop.h"
#include "platform/SerialQueue.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace vantrel {
namespace {

using namespace std::chrono_literals;

TEST(SerialQueueTest, RunsOneTaskAtATimeInOrderOnItsTarget) {
    EventLoop loop;
    ASSERT_FALSE(loop.start());
    {
        SerialQueue queue(loop);
        std::atomic<int> running{0};
        std::atomic<int> overlap{0};
        std::vector<int> order; // touched only by the queue's tasks, one at a time
        std::promise<void> done;
        for (int i = 0; i < 200; ++i) {
            queue.post([&, i] {
                // fetch_add returns the count before this task, so anything but 0 means that
                // another task was still between its two steps.
                if (running.fetch_add(1) != 0) {
                    ++overlap;
                }
                order.push_back(i);
                running.fetch_sub(1);
            });
        }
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
    EventLoop loop;
    ASSERT_FALSE(loop.start());
    {
        SerialQueue queue(loop);
        std::atomic<int> ran{0};
        // Suspends are counted: after two of them, the first resume must leave the queue held and
        // the second lets the task run.
        queue.suspend();
        queue.suspend();
        queue.post([&] { ++ran; });
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(ran.load(), 0);
        queue.resume();
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(ran.load(), 0) << "one resume too few";
        EXPECT_TRUE(queue.isSuspended());
        queue.resume();
        // Posted behind the counting task, so ran is final once this one has run.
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

// A loop runs what its own thread posts after what other threads posted meanwhile; the queue
// keeps the order in which the posts were made, as a main queue must.
TEST(SerialQueueTest, PostsFromTheTargetsThreadAndOthersKeepTheirOrder) {
    EventLoop loop;
    ASSERT_FALSE(loop.start());
    SerialQueue queue(loop);
    std::mutex mutex;
    std::vector<char> order;
    const auto note = [&](char c) {
        std::lock_guard guard(mutex);
        order.push_back(c);
    };
    std::promise<void> done;
    queue.post([&] {
        queue.post([&] { note('a'); }); // from the loop's own thread
        // The join fixes the order, 'b' being posted after 'a' and before the last task. It can
        // return because post does not wait for the task to run; the queue is still busy with this
        // one.
        std::thread([&] { queue.post([&] { note('b'); }); }).join();
        queue.post([&] { done.set_value(); });
    });
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
    std::lock_guard guard(mutex);
    EXPECT_EQ(order, (std::vector<char>{'a', 'b'}));
}

} // namespace
} // namespace vantrel
