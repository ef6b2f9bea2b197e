#include "platform/WorkerPool.h"

#include <algorithm>

namespace vantrel {

WorkerPool::WorkerPool(std::size_t threads) {
    threads = std::max<std::size_t>(threads, 1);
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([this] { work(); });
    }
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard guard(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    threads_.clear(); // joins
}

void WorkerPool::post(Task task) {
    {
        std::lock_guard guard(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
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
        task();
    }
}

Executor& globalQueue() {
    // Blocking work never runs here (readers have their own threads), so a few workers suffice;
    // intentionally leaked so tasks posted during exit never touch a destroyed pool.
    static auto* pool = new WorkerPool(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 4, 8)); // NOLINT
    return *pool;
}

} // namespace vantrel
