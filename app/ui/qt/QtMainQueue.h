#pragma once

#include "platform/Executor.h"

#include <QObject>

#include <deque>
#include <mutex>

namespace relay {

/// The main queue on Qt's event loop: every task posted from any thread runs on the thread
/// of the QApplication, in posting order, interleaved with the window system's events. Made
/// on the main thread once the QApplication exists; install() makes it the main queue. The
/// desktop program keeps its main queue on the core loop and uses this one as the way of
/// the core's state to the GUI.
class QtMainQueue final : public QObject, public vantrel::Executor {
public:
    QtMainQueue();
    /// Restores the framework's own main run loop as the main queue.
    ~QtMainQueue() override;

    QtMainQueue(const QtMainQueue&) = delete;
    QtMainQueue& operator=(const QtMainQueue&) = delete;

    /// Queues a task on Qt's loop; safe from any thread.
    void post(Task task) override;
    /// Makes this the main queue and takes over what was posted to the main run loop before.
    void install();

private:
    /// Runs the tasks queued now, oldest first (those they post run at the next wake-up).
    void runQueued();

    std::mutex mutex_;        ///< guards tasks_ and wakeQueued_
    std::deque<Task> tasks_;  ///< tasks not yet run, oldest first
    bool wakeQueued_ = false; ///< a wake-up is on Qt's loop and will run tasks_
};

} // namespace relay
