#pragma once

#include <chrono>
#include <cstdint>
#include <random>

namespace vantrel::mqtt {

/// The waits between the attempts of a retry: doubling from `first` up to `cap`, each spread
/// by up to a fifth either way, so that many bridges that lost one broker together do not
/// come back at the same instant. Not thread-safe: one owner.
class Backoff {
public:
    using Duration = std::chrono::milliseconds;

    Backoff(Duration first, Duration cap, std::uint64_t seed = std::random_device{}());

    /// The wait before the next attempt; each call after a failure doubles it, up to the cap.
    Duration next();
    /// After a success: the next wait is the first one again.
    void reset() { attempt_ = 0; }

private:
    Duration first_;       ///< wait after the first failure
    Duration cap_;         ///< longest wait
    unsigned attempt_ = 0; ///< failures since the last success
    std::minstd_rand rng_; ///< spread of the waits
};

} // namespace vantrel::mqtt
