#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "Sparkline.h"

#include <nlohmann/json.hpp>

namespace vantrel::monitor {

/// The monotonic clock every time in the monitor is read from.
using Clock = std::chrono::steady_clock;

/// Follows a raw sample that counts up by one (wrapping in 16 bits) and counts the gaps.
class CounterTracker {
public:
    /// Consecutive +1 steps after which the raw stream is taken to be a counter.
    static constexpr int kStepsToDetect = 8;

    /// Takes the next raw sample.
    void add(int sample);
    /// Forgets the previous sample (after a reconnection or a lost headset the gap is no loss).
    void restart() { havePrevious_ = false; }

    /// Whether the raw samples have been seen counting.
    bool counting() const { return counting_; }
    /// Samples missing between received ones while counting.
    std::uint64_t lost() const { return lost_; }
    /// Samples that went backwards or repeated while counting.
    std::uint64_t outOfOrder() const { return outOfOrder_; }

private:
    bool havePrevious_ = false;    ///< previous_ holds a sample
    int previous_ = 0;             ///< last sample taken
    int run_ = 0;                  ///< consecutive +1 steps so far
    bool counting_ = false;        ///< the stream was seen counting
    std::uint64_t lost_ = 0;       ///< see lost()
    std::uint64_t outOfOrder_ = 0; ///< see outOfOrder()
};

/// What the monitor knows of the headset, built from the records received.
class ReadingState {
public:
    /// Names of the eight band powers in record order.
    static constexpr std::array<std::string_view, 8> kBandNames = {
        "delta", "theta", "lowAlpha", "highAlpha", "lowBeta", "highBeta", "lowGamma", "highGamma"};

    /// What one record was, for the caller's own output.
    enum class Kind { Raw, Blink, Full, HeadsetLost, SignalOnly, Other };

    /// Whether a parsed object is a record the relay writes: its members among "rawEeg",
    /// "blinkStrength", "poorSignalLevel" (integers), "veskor" and "eegPower" (objects of
    /// their integer values), and its text printable ASCII, as the relay writes it. Anything
    /// else is a bad line, shown escaped.
    static bool isRelayRecord(const nlohmann::json& record, std::string_view text);
    /// Applies one record received at `now` (isRelayRecord()); returns what it was.
    Kind apply(const nlohmann::json& record, Clock::time_point now);
    /// Counts a piece of text that was not a record.
    void countBad() { ++badLines_; }
    /// Starts a new connection: the raw counter and rate begin again, totals stay.
    void startConnection(Clock::time_point now);
    /// Updates the raw sample rate; call at least once a second.
    void tick(Clock::time_point now);

    /// Last signal quality (0 good, 200 no contact, -1 headset lost); empty before any.
    std::optional<int> signal() const { return signal_; }
    /// Whether the last word on the headset was the link-lost record.
    bool headsetLost() const { return headsetLost_; }
    /// Last attention value; empty before the first full record.
    std::optional<int> attention() const { return attention_; }
    /// Last meditation value; empty before the first full record.
    std::optional<int> meditation() const { return meditation_; }
    /// Last band powers; empty before the first full record.
    const std::optional<std::array<long long, 8>>& bands() const { return bands_; }
    /// Blinks received.
    std::uint64_t blinks() const { return blinks_; }
    /// Strength of the last blink.
    int lastBlinkStrength() const { return lastBlinkStrength_; }
    /// When the last blink arrived; empty before any.
    std::optional<Clock::time_point> lastBlinkAt() const { return lastBlinkAt_; }
    /// Last raw sample; empty before any.
    std::optional<int> lastRaw() const { return lastRaw_; }
    /// Raw samples received in total.
    std::uint64_t rawSamples() const { return rawSamples_; }
    /// Raw samples per second over the last full measuring window; empty until one passed.
    std::optional<double> rawRate() const { return rawRate_; }
    /// The counting-sample tracker.
    const CounterTracker& counter() const { return counter_; }
    /// The last seconds of the raw wave with the blinks among them; empty again after a new
    /// connection or a lost headset, whose gap the wave must not bridge.
    const RawTrace& trace() const { return trace_; }
    /// Records received (valid JSON objects).
    std::uint64_t records() const { return records_; }
    /// Pieces of text that were not records.
    std::uint64_t badLines() const { return badLines_; }

private:
    std::optional<int> signal_;                     ///< see signal()
    bool headsetLost_ = false;                      ///< see headsetLost()
    std::optional<int> attention_;                  ///< see attention()
    std::optional<int> meditation_;                 ///< see meditation()
    std::optional<std::array<long long, 8>> bands_; ///< see bands()
    std::uint64_t blinks_ = 0;                      ///< see blinks()
    int lastBlinkStrength_ = 0;                     ///< see lastBlinkStrength()
    std::optional<Clock::time_point> lastBlinkAt_;  ///< see lastBlinkAt()
    std::optional<int> lastRaw_;                    ///< see lastRaw()
    std::uint64_t rawSamples_ = 0;                  ///< see rawSamples()
    std::optional<double> rawRate_;                 ///< see rawRate()
    Clock::time_point windowStart_{};               ///< start of the rate window
    std::uint64_t windowSamples_ = 0;               ///< raw samples in the rate window
    CounterTracker counter_;                        ///< see counter()
    RawTrace trace_;                                ///< see trace()
    std::uint64_t records_ = 0;                     ///< see records()
    std::uint64_t badLines_ = 0;                    ///< see badLines()
};

} // namespace vantrel::monitor
