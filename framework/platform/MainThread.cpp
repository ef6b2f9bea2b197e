#include "platform/MainThread.h"

#include "platform/EventLoop.h"
#include "platform/SerialQueue.h"

#include <future>
#include <sys/syscall.h>
#include <unistd.h>

namespace vantrel {

bool isMainThread() {
    const Executor& queue = mainQueue();
    if (const auto* loop = dynamic_cast<const EventLoop*>(&queue)) {
        return loop->runsHere();
    }
    if (const auto* serial = dynamic_cast<const SerialQueue*>(&queue)) {
        return serial->runsHere();
    }
    // On Linux the process's first thread is the one whose thread id is the process id.
    return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid();
}

void runOnMainQueueAndWait(Executor::Task task) {
    if (isMainThread()) {
        task();
        return;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    mainQueue().post([&task, &done] {
        task();
        done.set_value();
    });
    finished.wait();
}

} // namespace vantrel
