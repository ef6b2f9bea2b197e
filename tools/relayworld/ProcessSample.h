#pragma once

#include <chrono>
#include <sys/types.h>

namespace vantrel::relayworld {

/// What /proc tells about a process at one moment.
struct ProcessSample {
    long rssKiB = 0;                          ///< resident set
    long peakRssKiB = 0;                      ///< the largest resident set so far (VmHWM)
    long descriptors = 0;                     ///< open file descriptors
    long threads = 0;                         ///< threads
    double cpuSeconds = 0;                    ///< user plus system time so far
    std::chrono::steady_clock::time_point at; ///< when it was taken
};

/// Reads the figures of `pid` from /proc (zeros for what cannot be read).
ProcessSample sampleProcess(pid_t pid);

} // namespace vantrel::relayworld
