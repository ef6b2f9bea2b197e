#pragma once

#include "platform/Executor.h"

namespace vantrel {

/// Whether the caller is the thread that runs the main queue: where the main queue is a loop
/// or a serial queue on one (headless), a task of it; else the process's first thread.
bool isMainThread();

/// Runs `task` on the main queue and waits until it has run; on the thread that runs the main
/// queue it runs at once. That thread must never wait for the caller, or both wait forever.
void runOnMainQueueAndWait(Executor::Task task);

} // namespace vantrel
