#pragma once

#include "platform/Executor.h"
#include "platform/Thread.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <system_error>
#include <vector>

namespace vantrel {

/// A fixed pool of threads running posted tasks concurrently, in no promised order. A worker
/// the system does not give at the start is left out (startError() says why); a pool left
/// without any tries again at each post, so posted tasks wait instead of being lost. A task
/// that throws is said in the log and the worker goes on.
class WorkerPool final : public Executor {
public:
    /// Starts `threads` workers (at least one), as many as the system gives.
    explicit WorkerPool(std::size_t threads);
    /// Runs the tasks already queued, then joins the workers.
    ~WorkerPool() override;

    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    /// Queues a task for the next free worker.
    void post(Task task) override;
    /// Why a worker of the start was not started; none when every one runs.
    std::error_code startError() const;

private:
    /// Body of each worker thread.
    void work();

    mutable std::mutex mutex_;     ///< guards everything below
    std::condition_variable wake_; ///< signalled when a task arrives or the pool stops
    std::deque<Task> tasks_;       ///< tasks not yet started
    bool stopping_ = false;        ///< set once by the destructor
    std::error_code startError_;   ///< why the start lacks workers (under mutex_)
    std::vector<Thread> threads_;  ///< the workers (under mutex_)
};

/// Starts the global queue's workers now instead of at its first use, so that a start that
/// cannot get them can say so; the error when some or all of them did not start.
std::error_code startGlobalQueue();

} // namespace vantrel
