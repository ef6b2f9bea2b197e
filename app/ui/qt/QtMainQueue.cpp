#include "ui/qt/QtMainQueue.h"

#include "platform/RunLoop.h"

#include <QMetaObject>

namespace relay {

QtMainQueue::QtMainQueue() = default;

QtMainQueue::~QtMainQueue() {
    if (&vantrel::mainQueue() == this) {
        vantrel::setMainQueue(nullptr);
    }
}

void QtMainQueue::post(Task task) {
    // The tasks wait in a queue of our own, so their hand-over between threads is ordered by
    // a lock the thread sanitizer sees; Qt's loop only gets a wake-up per task.
    {
        std::lock_guard guard(mutex_);
        tasks_.push_back(std::move(task));
    }
    QMetaObject::invokeMethod(
        this, [this] { runOne(); }, Qt::QueuedConnection);
}

void QtMainQueue::runOne() {
    Task task;
    {
        std::lock_guard guard(mutex_);
        if (tasks_.empty()) {
            return;
        }
        task = std::move(tasks_.front());
        tasks_.pop_front();
    }
    task();
}

void QtMainQueue::install() {
    vantrel::setMainQueue(this);
    // Tasks that came before the switch keep their place ahead of everything posted since.
    post([] { vantrel::RunLoop::main().drain(); });
}

} // namespace relay
