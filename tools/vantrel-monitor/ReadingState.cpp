/*
 * Builds the monitor's picture of the headset from parsed relay records. isRelayRecord is the
 * gate: it checks names and types, so that apply can pick members out without further checks.
 * apply sorts a record by what it carries, updates the readings and feeds raw samples to the
 * counter tracker, the trace and the rate window. startConnection opens the rate window and must
 * come before the first tick, which closes a window once a second has passed.
 */
#include "ReadingState.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace vantrel::monitor {
namespace {

using nlohmann::json;

// A member that is an integer; anything else (absent, text, fraction) is no value.
std::optional<long long> intMember(const json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) {
        return std::nullopt;
    }
    return it->get<long long>();
}

// An object whose members are all among `names` and integers.
template <typename Names> bool integersOf(const json& object, const Names& names) {
    if (!object.is_object()) {
        return false;
    }
    // An empty object passes; apply then reads its missing members as 0.
    for (const auto& [key, value] : object.items()) {
        if (!value.is_number_integer() ||
            std::find(std::begin(names), std::end(names), key) == std::end(names)) {
            return false;
        }
    }
    return true;
}

constexpr std::array<std::string_view, 2> kMeterNames = {"attention", "meditation"};

} // namespace

bool ReadingState::isRelayRecord(const json& record, std::string_view text) {
    // Bytes from 0x80 up fail whether char is signed (negative, below 0x20) or unsigned (above
    // 0x7e). A failed parse is no object and stops here too.
    if (!record.is_object() || record.empty() ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; })) {
        return false;
    }
    for (const auto& [key, value] : record.items()) {
        // An unknown name yields false, so one foreign member rejects the whole record.
        const bool good = key == "rawEeg" || key == "blinkStrength" || key == "poorSignalLevel"
                              ? value.is_number_integer()
                          : key == "veskor"   ? integersOf(value, kMeterNames)
                          : key == "eegPower" ? integersOf(value, kBandNames)
                                              : false;
        if (!good) {
            return false;
        }
    }
    return true;
}

void CounterTracker::add(int sample) {
    if (havePrevious_) {
        // The cast makes the wrap an ordinary step: 65535 to 0 and 32767 to -32768 both give 1.
        auto step = static_cast<std::uint16_t>(sample - previous_);
        if (step == 1) {
            // The eighth +1 step in a row sets counting_, which stays set from then on; gaps
            // before that are not counted.
            if (++run_ >= kStepsToDetect) {
                counting_ = true;
            }
        } else {
            run_ = 0;
            if (counting_) {
                // Steps from half the range up are read as backwards: 10 to 8 gives 65534. Going
                // from 10 to 14 gives 4, so 3 samples are lost.
                if (step == 0 || step >= 0x8000) {
                    ++outOfOrder_;
                } else {
                    lost_ += step - 1U;
                }
            }
        }
    }
    previous_ = sample;
    havePrevious_ = true;
}

void ReadingState::startConnection(Clock::time_point now) {
    counter_.restart();
    trace_.clear();
    rawRate_.reset();
    windowStart_ = now;
    windowSamples_ = 0;
}

void ReadingState::tick(Clock::time_point now) {
    auto elapsed = std::chrono::duration<double>(now - windowStart_).count();
    if (elapsed >= 1.0) {
        // Dividing by the real elapsed time keeps a late tick right: 768 samples in 1.5 s give
        // 512.
        rawRate_ = static_cast<double>(windowSamples_) / elapsed;
        windowStart_ = now;
        windowSamples_ = 0;
    }
}

ReadingState::Kind ReadingState::apply(const json& record, Clock::time_point now) {
    ++records_;
    if (auto raw = intMember(record, "rawEeg")) {
        auto sample = static_cast<int>(*raw);
        lastRaw_ = sample;
        ++rawSamples_;
        ++windowSamples_;
        counter_.add(sample);
        trace_.addSample(sample);
        // A raw sample shows the headset is back, without waiting for a signal record.
        headsetLost_ = false;
        return Kind::Raw;
    }
    if (auto strength = intMember(record, "blinkStrength")) {
        ++blinks_;
        lastBlinkStrength_ = static_cast<int>(*strength);
        lastBlinkAt_ = now;
        trace_.addBlink();
        return Kind::Blink;
    }
    auto quality = intMember(record, "poorSignalLevel");
    auto veskor = record.find("veskor");
    auto power = record.find("eegPower");
    bool full = veskor != record.end() && veskor->is_object() && power != record.end() &&
                power->is_object();
    // Both objects are needed; one alone leaves the readings as they were.
    if (full) {
        attention_ = intMember(*veskor, "attention").value_or(0);
        meditation_ = intMember(*veskor, "meditation").value_or(0);
        std::array<long long, 8> values{};
        for (std::size_t i = 0; i < kBandNames.size(); ++i) {
            values[i] = intMember(*power, kBandNames[i]).value_or(0);
        }
        bands_ = values;
    }
    if (quality) {
        signal_ = static_cast<int>(*quality);
        // Checked after the full values are stored, so a record with both still updates them but
        // is reported as HeadsetLost.
        headsetLost_ = *quality < 0;
        if (headsetLost_) {
            // The samples missed while the headset was away are no loss of the relay's.
            counter_.restart();
            trace_.clear();
            return Kind::HeadsetLost;
        }
    }
    if (full) {
        return Kind::Full;
    }
    return quality ? Kind::SignalOnly : Kind::Other;
}

} // namespace vantrel::monitor
