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
    // a lock the thread sanitizer sees; Qt's loop gets one wake-up for all that arrive before
    // it runs them (a streaming headset posts hundreds a second).
    bool wake = false;
    {
        std::lock_guard guard(mutex_);
        tasks_.push_back(std::move(task));
        wake = !wakeQueued_;
        wakeQueued_ = true;
    }
    if (wake) {
        QMetaObject::invokeMethod(
            this, [this] { runQueued(); }, Qt::QueuedConnection);
    }
}

void QtMainQueue::runQueued() {
    std::deque<Task> batch;
    {
        std::lock_guard guard(mutex_);
        batch.swap(tasks_);
        wakeQueued_ = false; // what is posted from now on comes after this batch
    }
    for (auto& task : batch) {
        task();
        task = nullptr; // captured state goes before the next task runs
    }
}

void QtMainQueue::install() {
    vantrel::setMainQueue(this);
    // Tasks that came before the switch keep their place ahead of everything posted since.
    post([] { vantrel::RunLoop::main().drain(); });
}

} // namespace relay
