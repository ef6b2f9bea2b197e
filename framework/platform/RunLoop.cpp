/*
 * Runs queued tasks one at a time on whichever thread enters the loop. run(), runUntil() and
 * runFor() all go through runLoop() and differ only in the condition and deadline they hand it,
 * while post() and stop() change the shared state under the mutex and then wake the waiter. The
 * mutex is released around each task and condition, so these may post, stop or start a nested run.
 * drain() takes a path of its own that looks at no stop request.
 */
#include "platform/RunLoop.h"

#include "platform/Thread.h"

#include <algorithm>
#include <atomic>

namespace vantrel {
namespace {

thread_local RunLoop* currentLoop = nullptr;
std::atomic<Executor*> replacedMainQueue{nullptr};

// Restores the calling thread's current loop when a (possibly nested) run ends.
class CurrentLoopScope {
public:
    explicit CurrentLoopScope(RunLoop* loop) : previous_(currentLoop) { currentLoop = loop; }
    ~CurrentLoopScope() { currentLoop = previous_; }
    CurrentLoopScope(const CurrentLoopScope&) = delete;
    CurrentLoopScope& operator=(const CurrentLoopScope&) = delete;

private:
    RunLoop* previous_;
};

} // namespace

RunLoop& RunLoop::main() {
    // Leaked on purpose: workers may still post to it while static destructors run at exit.
    static auto* loop = new RunLoop; // NOLINT
    return *loop;
}

RunLoop* RunLoop::current() {
    return currentLoop;
}

void RunLoop::post(Task task) {
    {
        std::lock_guard guard(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void RunLoop::run() {
    runLoop(nullptr, std::chrono::steady_clock::time_point::max());
}

bool RunLoop::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    return runLoop(done, std::chrono::steady_clock::now() + timeout);
}

void RunLoop::runFor(std::chrono::milliseconds duration) {
    runLoop(nullptr, std::chrono::steady_clock::now() + duration);
}

void RunLoop::drain() {
    std::deque<Task> batch;
    {
        std::lock_guard guard(mutex_);
        // Tasks posted by this batch land in the emptied tasks_, so a task that reposts itself
        // cannot keep drain() going.
        batch.swap(tasks_);
    }
    CurrentLoopScope scope(this);
    for (auto& task : batch) {
        runHandler(task, "on a run loop");
    }
}

void RunLoop::stop() {
    {
        std::lock_guard guard(mutex_);
        stopRequested_ = true;
    }
    wake_.notify_all();
}

bool RunLoop::runLoop(const std::function<bool()>& done,
                      std::chrono::steady_clock::time_point deadline) {
    CurrentLoopScope scope(this);
    // A nested run reads true here and stores true again at its end, so isRunning() does not turn
    // false while the outer run goes on.
    const bool wasRunning = running_.exchange(true);
    std::unique_lock guard(mutex_);
    bool finished = false;
    for (;;) {
        if (done) {
            guard.unlock();
            finished = done();
            guard.lock();
            if (finished) {
                break;
            }
        }
        if (stopRequested_) {
            // The request is used up by the run that sees it: when a nested run takes it, the
            // outer one continues. Tasks still queued stay for a later run.
            stopRequested_ = false;
            break;
        }
        if (tasks_.empty()) {
            // A condition may also turn true on another thread: look again every few ms.
            auto until = deadline;
            if (done) {
                until = std::min(deadline,
                                 std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
            }
            if (until == std::chrono::steady_clock::time_point::max()) {
                wake_.wait(guard);
            } else {
                wake_.wait_until(guard, until);
                // The deadline counts only once the queue is empty. With runFor(0 ms) and two
                // tasks queued, both run first, then the wait times out at once and the loop ends.
                if (tasks_.empty() && std::chrono::steady_clock::now() >= deadline) {
                    if (done) {
                        guard.unlock();
                        // The condition may have turned true during the last wait; without this
                        // look runUntil() would return the older false.
                        finished = done();
                        guard.lock();
                    }
                    break;
                }
            }
            continue;
        }
        Task task = std::move(tasks_.front());
        tasks_.pop_front();
        guard.unlock();
        runHandler(task, "on a run loop");
        task = nullptr; // captured state is released before the next wait
        guard.lock();
    }
    guard.unlock();
    running_.store(wasRunning);
    return finished;
}

Executor& mainQueue() {
    Executor* replaced = replacedMainQueue.load();
    return replaced != nullptr ? *replaced : RunLoop::main();
}

void setMainQueue(Executor* executor) {
    replacedMainQueue.store(executor);
}

} // namespace vantrel
