/*
 * Keeps raw records in a ring that overwrites its oldest entry when full, and a single latest
 * blink and full record beside it. A take copies out whatever waits, then resets counts and flags,
 * leaving the stored text in place.
 */
#include "decoder/ReadingDictionary.h"

namespace vantrel {

void ReadingDictionary::setRawEeg(std::string_view record) {
    if (record.size() > kRawRecordMax) {
        ++droppedRaw_;
        ++totalDroppedRaw_;
        return;
    }
    // With head 0 and count 4096, head becomes 1 and count 4095, so the write below lands in slot
    // (1 + 4095) % 4096 = 0, the one just freed.
    if (rawCount_ == kRawCapacity) {
        // Full: the oldest slot becomes the newest.
        rawHead_ = (rawHead_ + 1) % kRawCapacity;
        --rawCount_;
        ++droppedRaw_;
        ++totalDroppedRaw_;
    }
    RawSlot& slot = raw_[(rawHead_ + rawCount_) % kRawCapacity];
    record.copy(slot.text.data(), record.size());
    slot.size = static_cast<std::uint8_t>(record.size());
    ++rawCount_;
}

void ReadingDictionary::setBlinkStrength(std::string_view record) {
    blink_.assign(record);
    hasBlink_ = true;
}

void ReadingDictionary::setData(std::string_view record) {
    data_.assign(record);
    hasData_ = true;
}

ReadingBatch ReadingDictionary::takeAndEmpty() {
    ReadingBatch batch;
    batch.rawEeg.reserve(rawCount_);
    for (std::size_t i = 0; i < rawCount_; ++i) {
        const RawSlot& slot = raw_[(rawHead_ + i) % kRawCapacity];
        batch.rawEeg.emplace_back(slot.text.data(), slot.size);
    }
    if (hasBlink_) {
        batch.blinkStrength = blink_;
    }
    if (hasData_) {
        batch.data = data_;
    }
    // Must be read before clear() zeroes it; totalDroppedRaw_ is untouched there and keeps
    // counting.
    batch.droppedRaw = droppedRaw_;
    clear();
    return batch;
}

void ReadingDictionary::clear() {
    rawHead_ = 0;
    rawCount_ = 0;
    droppedRaw_ = 0;
    hasBlink_ = false;
    hasData_ = false;
}

} // namespace vantrel
