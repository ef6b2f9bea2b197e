#pragma once

#include "platform/RunLoop.h"

#include <chrono>
#include <functional>

namespace vantrel::test {

/// Runs the main run loop (where a headless test's link decodes and its notices arrive) until
/// `done` holds or the timeout passes; returns done's last answer. Short turns, so that
/// conditions fed by other threads are seen without a posted task.
inline bool runMainUntil(const std::function<bool()>& done,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return done();
        }
        RunLoop::main().runFor(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace vantrel::test
