/*
 * Polls a condition against a steady-clock deadline, unaffected by clock changes.
 */
#include "relayworld/Wait.h"

#include <thread>

namespace vantrel::relayworld {

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
               std::chrono::milliseconds step) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            // Asked once more, since the condition may have come true since the last check.
            return done();
        }
        std::this_thread::sleep_for(step);
    }
    return true;
}

} // namespace vantrel::relayworld
