#include "link/ThreadPriority.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vantrel {

int niceForThreadPriority(double priority, int processNice) {
    if (!std::isfinite(priority)) {
        priority = 0.5;
    }
    priority = std::clamp(priority, 0.0, 1.0);
    const long offset = std::lround((0.5 - priority) * 40.0);
    return static_cast<int>(std::clamp<long>(processNice + offset, -20, 19));
}

std::error_code setCurrentThreadPriority(double priority) {
    // Linux keeps a nice value per thread; PRIO_PROCESS with a thread id addresses that one,
    // and the process id names the main thread, whose value the process started with.
    errno = 0;
    const int processNice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
    if (processNice == -1 && errno != 0) {
        return std::error_code(errno, std::system_category());
    }
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    if (::setpriority(PRIO_PROCESS, tid, niceForThreadPriority(priority, processNice)) != 0) {
        return std::error_code(errno, std::system_category());
    }
    return {};
}

} // namespace vantrel
