#pragma once

namespace vantrel {

/// Tells when a stream that was flowing steadily has fallen silent: after at least 20
/// consecutive reader cycles with data, 5 consecutive empty waits give one notice. Data before
/// the fifth empty wait disarms it until 20 more consecutive data cycles.
class ConnectionInterruptDetector {
public:
    /// Consecutive data cycles that arm the detector.
    static constexpr int kReadyCyclesToArm = 20;
    /// Consecutive empty waits of an armed detector that give a notice.
    static constexpr int kEmptyWaitsToFire = 5;

    /// Counts one reader cycle (`ready`: the wait found data); true when it gives the notice.
    bool cycle(bool ready);

    /// Consecutive data cycles, at most 20.
    int readyStreak() const { return readyStreak_; }
    /// Whether a silence would now be noticed.
    bool isArmed() const { return armed_; }
    /// Empty waits counted since arming, at most 5.
    int emptyCount() const { return emptyCount_; }

private:
    int readyStreak_ = 0; ///< consecutive cycles with data (0 to 20)
    bool armed_ = false;  ///< the streak reached 20 and no data cycle broke it since
    int emptyCount_ = 0;  ///< empty waits while armed (0 to 5)
};

} // namespace vantrel
