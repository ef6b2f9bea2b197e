#include "platform/MainThread.h"

#include <future>
#include <sys/syscall.h>
#include <unistd.h>

namespace vantrel {

bool isMainThread() {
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
