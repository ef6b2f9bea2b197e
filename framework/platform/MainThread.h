#pragma once

#include "platform/Executor.h"

namespace vantrel {

/// Whether the caller is the process's main thread (the one that runs the main queue).
bool isMainThread();

/// Runs `task` on the main queue and waits until it has run; on the main thread it runs at
/// once. The main thread must never wait for the caller, or both wait forever.
void runOnMainQueueAndWait(Executor::Task task);

} // namespace vantrel
