/*
 * Tracks a stream through two counters, one for data cycles and one for empty waits, with an armed
 * flag between them.
 */
#include "serial/ConnectionInterruptDetector.h"

namespace vantrel {

bool ConnectionInterruptDetector::cycle(bool ready) {
    if (ready) {
        if (readyStreak_ < kReadyCyclesToArm) {
            ++readyStreak_;
            // An empty wait resets the streak, so the first data cycle after it lands here and
            // disarms.
            armed_ = false;
        }
    } else {
        if (armed_ && emptyCount_ < kEmptyWaitsToFire) {
            ++emptyCount_;
        }
        readyStreak_ = 0;
    }
    if (readyStreak_ == kReadyCyclesToArm) {
        armed_ = true;
        emptyCount_ = 0;
    }
    if (emptyCount_ == kEmptyWaitsToFire && !ready) {
        armed_ = false;
        emptyCount_ = 0;
        return true;
    }
    return false;
}

} // namespace vantrel
