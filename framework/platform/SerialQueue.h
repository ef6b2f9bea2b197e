#pragma once

#include "platform/Executor.h"

#include <memory>

namespace vantrel {

/// Runs posted tasks one at a time in posting order on a target executor, whose threads it
/// borrows. Tasks posted from different threads run in the order their posts were made, also
/// where the target would let a post from one of its own threads run later. Can be
/// suspended; suspend and resume must balance.
class SerialQueue final : public Executor {
public:
    /// A queue whose tasks run on `target`, one at a time; the target must outlive the tasks.
    explicit SerialQueue(Executor& target);
    /// Tasks already queued still run unless the queue is suspended.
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
    /// Whether the caller is one of this queue's tasks (on its target's thread).
    bool runsHere() const;

private:
    struct State;
    std::shared_ptr<State> state_; ///< shared with the drain tasks in flight on the target
};

} // namespace vantrel
