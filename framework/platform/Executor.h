#pragma once

#include <functional>

namespace vantrel {

/// Something that runs posted tasks: the main queue, the global worker pool, a serial queue.
class Executor {
public:
    /// A unit of work.
    using Task = std::function<void()>;

    virtual ~Executor() = default;

    /// Queues a task; never runs it on the caller's stack.
    virtual void post(Task task) = 0;
};

/// The process-wide worker pool (the documented global concurrent queue): short tasks only.
Executor& globalQueue();

/// The executor that "the main queue" means: the main run loop unless a front-end replaced it.
Executor& mainQueue();

/// Makes `executor` the main queue (the Qt front-end plugs its event loop in here); nullptr
/// restores the main run loop. The executor must outlive its use.
void setMainQueue(Executor* executor);

} // namespace vantrel
