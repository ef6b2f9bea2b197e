#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace vantrel {

/// The once-a-second record: the headset's attention and meditation, its eight band powers
/// and its signal quality, each as it stood when the band powers arrived.
struct EegRecord {
    /// Band names in the order of `bands`, as the record's text names them.
    static constexpr std::array<const char*, 8> kBandNames = {
        "delta", "theta", "lowAlpha", "highAlpha", "lowBeta", "highBeta", "lowGamma", "highGamma"};

    std::int32_t attention = 0;           ///< 0..100
    std::int32_t meditation = 0;          ///< 0..100
    std::array<std::uint32_t, 8> bands{}; ///< unsigned 24-bit powers, delta first
    std::int32_t poorSignalLevel = 0;     ///< 0 good .. 200 no contact

    bool operator==(const EegRecord&) const = default;
};

/// The user of a decoder: receives each reading as it is decoded, in stream order, on the
/// decoding thread. Nothing may be thrown out of these calls.
class ReadingSink {
public:
    virtual ~ReadingSink() = default;

    /// One raw sample (every one the stream carries).
    virtual void rawSample(std::int16_t sample) = 0;
    /// A blink the detector found, with its strength (1..255); follows the raw sample that
    /// completed it.
    virtual void blink(std::int32_t strength) = 0;
    /// The once-a-second record.
    virtual void eegRecord(const EegRecord& record) = 0;
};

/// The record texts clients receive, written from the readings (compact JSON, numbers in the
/// C locale, no line ending). Each appends to `out`.
void appendRawRecord(std::string& out, std::int32_t sample);
/// {"blinkStrength":N}
void appendBlinkRecord(std::string& out, std::int32_t strength);
/// {"veskor":{"attention":A,"meditation":M},"eegPower":{...},"poorSignalLevel":Q}
void appendEegRecord(std::string& out, const EegRecord& record);

/// The longest text appendRawRecord writes ("{\"rawEeg\":-32768}").
inline constexpr std::size_t kRawRecordMaxSize = 17;

} // namespace vantrel
