#include "platform/WorkerPool.h"

#include "platform/Log.h"

#include <algorithm>
#include <thread>

namespace vantrel {

WorkerPool::WorkerPool(std::size_t threads) {
    threads = std::max<std::size_t>(threads, 1);
    std::lock_guard guard(mutex_);
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        Thread worker;
        if (auto error = worker.start("worker", [this] { work(); })) {
            startError_ = error;
            break; // the next one would find the same want
        }
        threads_.push_back(std::move(worker));
    }
}

WorkerPool::~WorkerPool() {
    std::vector<Thread> workers;
    {
        std::lock_guard guard(mutex_);
        stopping_ = true;
        workers = std::move(threads_);
    }
    wake_.notify_all();
    workers.clear(); // joins
}

void WorkerPool::post(Task task) {
    {
        std::lock_guard guard(mutex_);
        tasks_.push_back(std::move(task));
        if (threads_.empty()) {
            // Queued either way: the first worker the system gives runs it.
            Thread worker;
            if (auto error = worker.start("worker", [this] { work(); })) {
                if (error != startError_) {
                    log(LogLevel::Error, "Cannot start a worker thread: " + error.message() +
                                             "; the work waits and is tried again");
                }
                startError_ = error;
            } else {
                threads_.push_back(std::move(worker));
            }
        }
    }
    wake_.notify_one();
}

std::error_code WorkerPool::startError() const {
    std::lock_guard guard(mutex_);
    return startError_;
}

void WorkerPool::work() {
    for (;;) {
        Task task;
        {
            std::unique_lock guard(mutex_);
            wake_.wait(guard, [this] { return stopping_ || !tasks_.empty(); });
            if (tasks_.empty()) {
                return;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        runHandler(task, "on a worker thread");
    }
}

Executor& globalQueue() {
    // Blocking work never runs here (readers have their own threads), so a few workers suffice;
    // intentionally leaked so tasks posted during exit never touch a destroyed pool.
    static auto* pool = new WorkerPool(
        std::clamp<std::size_t>(std::thread::hardware_concurrency(), 4, 8)); // NOLINT
    return *pool;
}

std::error_code startGlobalQueue() {
    return static_cast<WorkerPool&>(globalQueue()).startError();
}

} // namespace vantrel
