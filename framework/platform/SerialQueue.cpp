#include "platform/SerialQueue.h"

#include "platform/Log.h"
#include "platform/Thread.h"

#include <deque>
#include <mutex>
#include <utility>

namespace vantrel {
namespace {

// The queue whose task runs on this thread now, if any.
thread_local const void* runningQueue = nullptr;

} // namespace

struct SerialQueue::State {
    explicit State(Executor& t) : target(t) {}

    std::mutex mutex;       // guards everything below
    std::deque<Task> tasks; // not yet started
    int suspendCount = 0;   // nested suspends
    bool scheduled = false; // a drain is queued on or running on the target
    Executor& target;

    // Called with the mutex held: hands a drain to the target when work can run.
    void scheduleLocked(const std::shared_ptr<State>& self) {
        if (scheduled || suspendCount > 0 || tasks.empty()) {
            return;
        }
        scheduled = true;
        target.post([self] { self->drain(); });
    }

    // Runs tasks one after another on a borrowed thread until none may run.
    void drain() {
        const void* const outer = std::exchange(runningQueue, this);
        std::unique_lock guard(mutex);
        while (suspendCount == 0 && !tasks.empty()) {
            Task task = std::move(tasks.front());
            tasks.pop_front();
            guard.unlock();
            runHandler(task, "of a serial queue");
            task = nullptr;
            guard.lock();
        }
        scheduled = false;
        runningQueue = outer;
    }
};

SerialQueue::SerialQueue(Executor& target) : state_(std::make_shared<State>(target)) {}

// A drain in flight keeps the state alive and finishes the queued tasks.
SerialQueue::~SerialQueue() = default;

void SerialQueue::post(Task task) {
    std::lock_guard guard(state_->mutex);
    state_->tasks.push_back(std::move(task));
    state_->scheduleLocked(state_);
}

void SerialQueue::suspend() {
    std::lock_guard guard(state_->mutex);
    ++state_->suspendCount;
}

void SerialQueue::resume() {
    std::lock_guard guard(state_->mutex);
    if (state_->suspendCount == 0) {
        log("SerialQueue: resume without a matching suspend ignored");
        return;
    }
    if (--state_->suspendCount == 0) {
        state_->scheduleLocked(state_);
    }
}

bool SerialQueue::runsHere() const {
    return runningQueue == state_.get();
}

bool SerialQueue::isSuspended() const {
    std::lock_guard guard(state_->mutex);
    return state_->suspendCount > 0;
}

} // namespace vantrel
