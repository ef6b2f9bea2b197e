#pragma once

#include <array>
#include <cstdint>

namespace vantrel {

/// Finds eye blinks in the headset's raw EEG samples: a large two-lobed excursion (up then
/// down, or down then up) within a short time, back near rest afterwards. Pure computation,
/// used by the decoder's thread only.
class BlinkDetector {
public:
    /// Size of the sliding window of samples.
    static constexpr int kWindow = 512;

    /// A detector in state 0 with an all-zero window and no marks.
    BlinkDetector() = default;

    /// Takes one sample at signal quality `poorSignal`; returns 1..255 when a blink ended
    /// with this sample, 0 otherwise.
    std::int32_t detectBlinkWithPoorSignalEegValue(std::int32_t poorSignal, std::int32_t eegValue);

    /// The state of the machine, 0 to 6.
    std::uint64_t state() const { return state_; }
    /// The window entry at `index` (0 = oldest, 511 = newest); `index` must be 0..511.
    std::int16_t sampleAt(int index) const { return ring_[(head_ + index) & (kWindow - 1)]; }
    /// Samples taken since creation or the last gate reset, at most 512.
    std::int16_t bufferCounter() const { return bufferCounter_; }
    /// Peak-to-peak amplitude of the last candidate evaluated.
    std::int16_t blinkStrength() const { return blinkStrength_; }
    /// Absolute mean of the last candidate that reached the average test.
    double average() const { return average_; }

private:
    /// Clears the marks for an excursion whose first sample is the newest.
    void startExcursion();
    /// Judges the finished candidate; always leaves state 0.
    std::int32_t evaluate(bool startBelow33);

    std::int16_t bufferCounter_ = 0;           ///< samples taken since creation or gate reset
    std::array<std::int16_t, kWindow> ring_{}; ///< the window as a ring; sampleAt() maps indices
    int head_ = 0;                             ///< ring position of window index 0
    std::uint64_t state_ = 0;                  ///< machine state 0..6
    std::int16_t blinkStart_ = -1;             ///< window index of the candidate's first sample
    std::int16_t outerLow_ = -1;               ///< mark of the excursion's first sample
    std::int16_t innerLow_ = -1;               ///< mark of the first lobe's last sample
    std::int16_t innerHigh_ = -1;              ///< mark of the first sample past the other side
    std::int16_t outerHigh_ = -1;              ///< mark of the second lobe's last sample
    std::int16_t blinkEnd_ = -1;               ///< 511 once the excursion's end is reached
    std::int16_t maxValue_ = 0;                ///< highest sample of the candidate
    std::int16_t minValue_ = 0;                ///< lowest sample of the candidate
    std::int16_t blinkStrength_ = 0;           ///< maxValue - minValue of the last candidate
    double average_ = 0.0;                     ///< absolute mean of the last candidate
};

} // namespace vantrel
