/*
 * Derives each retry wait from the count of earlier calls, then spreads it at random.
 */
#include "Backoff.h"

#include <algorithm>

namespace vantrel::mqtt {

Backoff::Backoff(Duration first, Duration cap, std::uint64_t seed)
    : first_(first), cap_(std::max(first, cap)), rng_(static_cast<std::uint32_t>(seed)) {}

Backoff::Duration Backoff::next() {
    Duration base = first_;
    for (unsigned i = 0; i < attempt_ && base < cap_; ++i) {
        base *= 2;
    }
    base = std::min(base, cap_);
    // With 500 ms and a 5 s cap the bases run 500, 1000, 2000, 4000, 5000, and the count stays at
    // 4.
    if (base < cap_) {
        ++attempt_;
    }
    std::uniform_int_distribution<long long> spread(-base.count() / 5, base.count() / 5);
    return std::min(cap_, base + Duration(spread(rng_)));
}

} // namespace vantrel::mqtt
