#pragma once

#include <functional>

namespace vantrel {

/// Something that runs posted tasks: the main queue, the event loop, a serial queue.
class Executor {
public:
    /// A unit of work.
    using Task = std::function<void()>;

    virtual ~Executor() = default;

    /// Queues a task; never runs it on the caller's stack.
    virtual void post(Task task) = 0;
};

/// The executor that "the main queue" means: the main run loop unless a program replaced it
/// (the headless relay runs it on the core loop, the desktop program on Qt's event loop).
Executor& mainQueue();

/// Makes `executor` the main queue (the headless relay plugs in a serial queue on the core
/// loop, the Qt front-end its event loop); nullptr restores the main run loop. The executor
/// must outlive its use.
void setMainQueue(Executor* executor);

} // namespace vantrel
