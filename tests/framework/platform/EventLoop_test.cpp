#include "platform/EventLoop.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vantrel {
namespace {

// Tasks from several threads run one at a time on the loop's one thread, in each poster's
// order, and a task that throws is logged without ending the loop.
TEST(EventLoopTest, RunsEveryPosterTasksInOrderOnItsThreadAndOutlivesAThrowingTask) {
    test::LogCapture logs;
    EventLoop loop;
    ASSERT_FALSE(loop.start());
    std::vector<std::pair<int, int>> order; // only the loop thread touches it
    std::vector<std::jthread> posters;
    for (int poster = 0; poster < 4; ++poster) {
        posters.emplace_back([&, poster] {
            for (int i = 0; i < 200; ++i) {
                loop.post([&, poster, i] {
                    EXPECT_TRUE(loop.runsHere());
                    order.emplace_back(poster, i);
                });
            }
        });
    }
    posters.clear();
    loop.post([] { throw std::runtime_error("broken task"); });
    std::promise<void> done;
    loop.post([&] { done.set_value(); });
    done.get_future().wait();
    EXPECT_FALSE(loop.runsHere());

    ASSERT_EQ(order.size(), 800u);
    std::vector<int> next(4, 0);
    for (auto [poster, i] : order) {
        EXPECT_EQ(i, next[poster]++);
    }
    EXPECT_TRUE(logs.contains("broken task"));
}

// dispatch runs at once on the loop's thread and queues from elsewhere.
TEST(EventLoopTest, DispatchRunsInlineOnlyOnTheLoop) {
    EventLoop loop;
    ASSERT_FALSE(loop.start());
    std::promise<std::vector<int>> result;
    loop.post([&] {
        std::vector<int> steps;
        loop.dispatch([&] { steps.push_back(1); });
        steps.push_back(2);
        result.set_value(steps);
    });
    EXPECT_EQ(result.get_future().get(), (std::vector<int>{1, 2}));
}

} // namespace
} // namespace vantrel
