#include "platform/EventLoop.h"
#include "platform/MainThread.h"
#include "platform/RunLoop.h"
#include "platform/SerialQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// An executor that runs tasks at once, standing in for a front-end's event loop.
struct InlineExecutor final : Executor {
    void post(Task task) override {
        ++posted;
        task();
    }
    std::atomic<int> posted{0};
};

TEST(RunLoopTest, RunsTasksInOrderFromAnyThreadUntilStopped) {
    RunLoop loop;
    std::vector<int> order;
    std::thread::id ranOn;
    std::vector<std::jthread> posters;
    loop.post([&] { order.push_back(0); });
    std::thread([&] {
        for (int i = 1; i <= 100; ++i) {
            loop.post([&, i] { order.push_back(i); });
        }
        loop.post([&] {
            ranOn = std::this_thread::get_id();
            EXPECT_EQ(RunLoop::current(), &loop);
            loop.stop();
        });
    }).join();
    loop.run();
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    ASSERT_EQ(order.size(), 101U);
    for (int i = 0; i <= 100; ++i) {
        EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    }
    EXPECT_EQ(RunLoop::current(), nullptr);

    // A stop that comes before run() ends the next run at once; runUntil reports its condition.
    loop.stop();
    loop.run();
    EXPECT_FALSE(loop.runUntil([] { return false; }, 20ms));
    std::atomic<bool> flag{false};
    std::jthread setter([&] {
        std::this_thread::sleep_for(10ms);
        flag = true; // set by another thread, not by a task
    });
    EXPECT_TRUE(loop.runUntil([&] { return flag.load(); }, 2000ms));
}

TEST(RunLoopTest, MainQueueIsTheMainRunLoopUnlessReplaced) {
    EXPECT_TRUE(isMainThread());
    EXPECT_EQ(&mainQueue(), &RunLoop::main());
    InlineExecutor front;
    setMainQueue(&front);
    EXPECT_EQ(&mainQueue(), &front);
    setMainQueue(nullptr);
    EXPECT_EQ(&mainQueue(), &RunLoop::main());

    // A worker that waits for the main queue: the task runs on the main thread before it goes on.
    bool ranOnMain = false;
    std::atomic<bool> workerDone{false};
    std::jthread worker([&] {
        EXPECT_FALSE(isMainThread());
        runOnMainQueueAndWait([&] { ranOnMain = isMainThread(); });
        EXPECT_TRUE(ranOnMain);
        workerDone = true;
    });
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return workerDone.load(); }, 2000ms));
    bool inline_ = false;
    runOnMainQueueAndWait([&] { inline_ = true; }); // on the main thread: at once
    EXPECT_TRUE(inline_);
}

// Headless, the main queue runs on the core loop: its tasks are then the main thread's, and a
// wait for the main queue from one of them runs at once instead of waiting for itself.
TEST(RunLoopTest, WhereTheMainQueueRunsOnALoopItsTasksAreTheMainThread) {
    EventLoop loop;
    ASSERT_FALSE(loop.start());
    SerialQueue onLoop(loop);
    for (Executor* queue : {static_cast<Executor*>(&loop), static_cast<Executor*>(&onLoop)}) {
        setMainQueue(queue);
        EXPECT_FALSE(isMainThread());
        std::atomic<bool> main{false};
        std::atomic<bool> ranInline{false};
        runOnMainQueueAndWait([&] {
            main = isMainThread() && loop.runsHere();
            bool ran = false;
            runOnMainQueueAndWait([&] { ran = true; });
            ranInline = ran;
        });
        setMainQueue(nullptr);
        EXPECT_TRUE(main.load());
        EXPECT_TRUE(ranInline.load());
        EXPECT_TRUE(isMainThread());
    }
}

} // namespace
} // namespace vantrel
