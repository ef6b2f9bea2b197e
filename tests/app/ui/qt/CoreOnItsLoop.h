#pragma once

#include "platform/EventLoop.h"
#include "platform/Executor.h"
#include "platform/SerialQueue.h"
#include "support/QtWait.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace relay::test {

// Waits (pumping Qt's loop) until a task sent to `first`, and by it to `second`, has run: by
// then whatever `first` had handed to `second` before has run too.
inline bool passedThrough(vantrel::Executor& first, vantrel::Executor& second) {
    auto reached = std::make_shared<std::atomic<bool>>(false);
    first.post([&second, reached] { second.post([reached] { reached->store(true); }); });
    return vantrel::test::pumpUntil([&] { return reached->load(); });
}

// The core's side of the desktop program: an event loop on a thread of its own with the main
// queue on it, installed as the process's main queue for the object's life. The test's thread
// is the GUI's.
class CoreOnItsLoop {
public:
    CoreOnItsLoop() {
        EXPECT_FALSE(loop.start());
        vantrel::setMainQueue(&mainQueue);
        onLoop([this] { loopThread_ = std::this_thread::get_id(); });
    }
    ~CoreOnItsLoop() {
        vantrel::setMainQueue(nullptr);
        loop.stop();
    }

    CoreOnItsLoop(const CoreOnItsLoop&) = delete;
    CoreOnItsLoop& operator=(const CoreOnItsLoop&) = delete;

    /// Runs `step` on the loop and waits for it.
    template <class Step> void onLoop(Step step) {
        std::promise<void> done;
        loop.post([&] {
            step();
            done.set_value();
        });
        done.get_future().wait();
    }

    /// Lets the core and Qt's loop run in turns until `done` holds or `timeout` passes: the
    /// core's turn has ended (this thread waits for it) before Qt's begins, and the main queue
    /// waits during Qt's. What the core hands to the GUI thread reaches it through Qt's own
    /// queue, whose hand-over the thread sanitizer cannot see: the wait for the turn orders it.
    bool inTurns(const std::function<bool()>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            onLoop([] {});
            mainQueue.suspend();
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            mainQueue.resume();
            if (done()) {
                return true;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
        }
    }

    std::thread::id loopThread() const { return loopThread_; }

    vantrel::EventLoop loop;
    vantrel::SerialQueue mainQueue{loop};

private:
    std::thread::id loopThread_;
};

} // namespace relay::test
