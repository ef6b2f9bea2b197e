#pragma once

#include "decoder/Reading.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vantrel {

/// What the headset link hands its delegate in one delivery: every raw sample decoded since
/// the previous batch in order, and the latest blink and once-a-second record. The receiver
/// writes the record texts from it (see Reading.h); it must copy what it keeps, the link
/// reuses the batch.
struct ReadingBatch {
    std::vector<std::int16_t> rawEeg;          ///< raw samples in decoding order
    std::optional<std::int32_t> blinkStrength; ///< latest blink, if one was found
    std::optional<EegRecord> data;             ///< latest once-a-second record, if one came
    std::uint64_t droppedRaw = 0; ///< raw samples lost to the queue bound since the last batch

    /// Whether the batch carries no reading at all.
    bool empty() const { return rawEeg.empty() && !blinkStrength && !data; }
    /// Forgets the readings, keeping the storage.
    void clear();
};

/// The link's reading dictionary: keeps what its decoder emits until the next delivery. Not
/// locked: the decoder and whoever takes batches run on one thread. Raw samples queue in a
/// ring, so a steady 512 Hz stream never allocates.
class ReadingDictionary final : public ReadingSink {
public:
    /// Raw samples kept at most; past it the oldest is dropped and counted.
    static constexpr std::size_t kRawCapacity = 4096;

    /// Appends a raw sample (the `rawEeg` kind).
    void rawSample(std::int16_t sample) override;
    /// Replaces the blink (the `blinkStrength` kind).
    void blink(std::int32_t strength) override;
    /// Replaces the once-a-second record (the `data` kind).
    void eegRecord(const EegRecord& record) override;

    /// Whether no reading of any kind waits.
    bool empty() const { return rawCount_ == 0 && !blink_ && !data_; }
    /// Raw samples waiting.
    std::size_t rawCount() const { return rawCount_; }
    /// Raw samples dropped to the bound since the last take.
    std::uint64_t droppedRaw() const { return droppedRaw_; }
    /// Raw samples dropped to the bound over the dictionary's life.
    std::uint64_t totalDroppedRaw() const { return totalDroppedRaw_; }

    /// Moves everything waiting into `batch` (replacing what it held, reusing its storage)
    /// and empties the dictionary.
    void takeInto(ReadingBatch& batch);
    /// takeInto a new batch.
    ReadingBatch takeAndEmpty();
    /// Empties the dictionary.
    void clear();

private:
    std::array<std::int16_t, kRawCapacity> raw_{}; ///< ring of raw samples
    std::size_t rawHead_ = 0;                      ///< ring slot of the oldest sample
    std::size_t rawCount_ = 0;                     ///< samples in the ring
    std::uint64_t droppedRaw_ = 0;                 ///< drops since the last take
    std::uint64_t totalDroppedRaw_ = 0;            ///< drops over the whole life
    std::optional<std::int32_t> blink_;            ///< latest blink
    std::optional<EegRecord> data_;                ///< latest once-a-second record
};

} // namespace vantrel
