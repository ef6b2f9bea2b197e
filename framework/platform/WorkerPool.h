#pragma once

#include "platform/Executor.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace vantrel {

/// A fixed pool of threads running posted tasks concurrently, in no promised order.
class WorkerPool final : public Executor {
public:
    /// Starts `threads` workers (at least one).
    explicit WorkerPool(std::size_t threads);
    /// Runs the tasks already queued, then joins the workers.
    ~WorkerPool() override;

    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    /// Queues a task for the next free worker.
    void post(Task task) override;

private:
    /// Body of each worker thread.
    void work();

    std::mutex mutex_;                ///< guards tasks_ and stopping_
    std::condition_variable wake_;    ///< signalled when a task arrives or the pool stops
    std::deque<Task> tasks_;          ///< tasks not yet started
    bool stopping_ = false;           ///< set once by the destructor
    std::vector<std::jthread> threads_; ///< the workers
};

} // namespace vantrel
