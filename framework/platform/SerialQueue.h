#pragma once

#include "platform/Executor.h"

#include <memory>

namespace vantrel {

/// Runs posted tasks one at a time in posting order, either on a target executor (the global
/// worker pool by default) or on a thread of its own (for tasks that block for long, such as a
/// task that runs its own run loop). Can be suspended; suspend and resume must balance.
class SerialQueue final : public Executor {
public:
    /// Where the queue's tasks run.
    enum class Mode {
        OnTarget,  ///< borrowed threads of the target executor, one task at a time
        OwnThread, ///< a thread that belongs to the queue
    };

    /// A queue whose tasks run on `target`, one at a time.
    explicit SerialQueue(Executor& target = globalQueue());
    /// A queue with its own thread when `mode` is OwnThread (else as above on the global pool);
    /// throws std::system_error when the system gives no thread.
    explicit SerialQueue(Mode mode);
    /// Tasks already queued still run unless the queue is suspended; an own thread is joined.
    /// Must not be called from one of the queue's own tasks.
    ~SerialQueue() override;

    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    /// Queues a task behind the others.
    void post(Task task) override;
    /// Holds back tasks not yet started (the running one finishes); counts nested calls.
    void suspend();
    /// Undoes one suspend(); tasks run again when the count returns to zero. A resume without
    /// a matching suspend is logged and ignored.
    void resume();
    /// Whether the queue is suspended now.
    bool isSuspended() const;

private:
    struct State;
    std::shared_ptr<State> state_; ///< shared with the drain tasks in flight on the target
};

} // namespace vantrel
