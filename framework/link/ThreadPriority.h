#pragma once

#include <system_error>

namespace vantrel {

/// The nice value that stands for a thread priority on the 0.0 (lowest) to 1.0 (highest)
/// scale: 0.5, the default priority, keeps `processNice`; each step of 1/40 moves one nice
/// level, clamped to -20..19.
int niceForThreadPriority(double priority, int processNice);

/// Gives the calling thread `priority` on the 0.0 to 1.0 scale, relative to the process's
/// own nice value; raising it above the process may need privileges and then fails.
std::error_code setCurrentThreadPriority(double priority);

} // namespace vantrel
