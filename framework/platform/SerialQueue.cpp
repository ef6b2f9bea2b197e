#include "platform/SerialQueue.h"

#include "platform/Log.h"
#include "platform/Thread.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace vantrel {

struct SerialQueue::State {
    std::mutex mutex;             // guards everything below
    std::condition_variable wake; // own thread: a task, a resume or the end
    std::deque<Task> tasks;       // not yet started
    int suspendCount = 0;         // nested suspends
    bool scheduled = false;       // a drain is queued on or running on the target
    bool stopping = false;        // own thread: the queue is being destroyed
    Executor* target = nullptr;   // null: own thread
    Thread thread;                // own thread, if any

    // Called with the mutex held: hands a drain to the target when work can run.
    void scheduleLocked(const std::shared_ptr<State>& self) {
        if (target == nullptr) {
            wake.notify_one();
            return;
        }
        if (scheduled || suspendCount > 0 || tasks.empty()) {
            return;
        }
        scheduled = true;
        target->post([self] { self->drain(); });
    }

    // Runs tasks one after another on a borrowed thread until none may run.
    void drain() {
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
    }

    // Body of the own thread.
    void runOwnThread() {
        std::unique_lock guard(mutex);
        for (;;) {
            wake.wait(guard, [this] { return stopping || (suspendCount == 0 && !tasks.empty()); });
            if (suspendCount == 0 && !tasks.empty()) {
                Task task = std::move(tasks.front());
                tasks.pop_front();
                guard.unlock();
                runHandler(task, "of a serial queue");
                task = nullptr;
                guard.lock();
                continue;
            }
            return;
        }
    }
};

SerialQueue::SerialQueue(Executor& target) : state_(std::make_shared<State>()) {
    state_->target = &target;
}

SerialQueue::SerialQueue(Mode mode) : state_(std::make_shared<State>()) {
    if (mode == Mode::OnTarget) {
        state_->target = &globalQueue();
        return;
    }
    state_->thread = startThread("serial queue", [state = state_.get()] { state->runOwnThread(); });
}

SerialQueue::~SerialQueue() {
    if (state_->target != nullptr) {
        return; // a drain in flight keeps the state alive and finishes the queued tasks
    }
    {
        std::lock_guard guard(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_one();
    state_->thread.join();
}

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

bool SerialQueue::isSuspended() const {
    std::lock_guard guard(state_->mutex);
    return state_->suspendCount > 0;
}

} // namespace vantrel
