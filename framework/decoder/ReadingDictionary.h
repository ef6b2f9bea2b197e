#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

/// What the headset link hands its delegate in one delivery: an immutable copy, owned by the
/// receiver. Every raw record decoded since the previous batch is here, oldest first; blink
/// and full records keep only the latest of each kind.
struct ReadingBatch {
    std::vector<std::string> rawEeg;          ///< raw records in decoding order
    std::optional<std::string> blinkStrength; ///< latest blink record, if one was formed
    std::optional<std::string> data;          ///< latest full record, if one was formed
    std::uint64_t droppedRaw = 0; ///< raw records lost to the queue bound since the last batch

    /// Whether the batch carries no record at all.
    bool empty() const { return rawEeg.empty() && !blinkStrength && !data; }
};

/// The link's reading dictionary. Not locked by itself: the decoder writes and the link takes
/// under the link's data lock. Raw records queue in a ring of fixed-size slots, so a steady 512 Hz
/// stream costs one short copy per sample and never allocates.
class ReadingDictionary {
public:
    /// Raw records kept at most; past it the oldest is dropped and counted.
    static constexpr std::size_t kRawCapacity = 4096;
    /// Longest raw record a slot holds ("{\"rawEeg\":-32768}" has 17 bytes).
    static constexpr std::size_t kRawRecordMax = 23;

    /// Appends a raw record (the `rawEeg` kind); one longer than kRawRecordMax is not kept
    /// and counts as dropped.
    void setRawEeg(std::string_view record);
    /// Replaces the blink record (the `blinkStrength` kind).
    void setBlinkStrength(std::string_view record);
    /// Replaces the full record (the `data` kind).
    void setData(std::string_view record);

    /// Whether no record of any kind waits.
    bool empty() const { return rawCount_ == 0 && !hasBlink_ && !hasData_; }
    /// Raw records waiting.
    std::size_t rawCount() const { return rawCount_; }
    /// Raw records dropped to the bound since the last take.
    std::uint64_t droppedRaw() const { return droppedRaw_; }
    /// Raw records dropped to the bound over the dictionary's life.
    std::uint64_t totalDroppedRaw() const { return totalDroppedRaw_; }

    /// Copies everything waiting into a batch and empties the dictionary (the slots keep
    /// their storage for reuse).
    ReadingBatch takeAndEmpty();
    /// Empties the dictionary without copying.
    void clear();

private:
    /// One queued raw record.
    struct RawSlot {
        std::array<char, kRawRecordMax> text; ///< the record's bytes
        std::uint8_t size;                    ///< how many of them are used
    };

    std::array<RawSlot, kRawCapacity> raw_{}; ///< ring of raw records
    std::size_t rawHead_ = 0;                 ///< ring slot of the oldest raw record
    std::size_t rawCount_ = 0;                ///< raw records in the ring
    std::uint64_t droppedRaw_ = 0;            ///< drops since the last take
    std::uint64_t totalDroppedRaw_ = 0;       ///< drops over the whole life
    std::string blink_;                       ///< latest blink record
    bool hasBlink_ = false;                   ///< whether blink_ waits
    std::string data_;                        ///< latest full record
    bool hasData_ = false;                    ///< whether data_ waits
};

} // namespace vantrel
