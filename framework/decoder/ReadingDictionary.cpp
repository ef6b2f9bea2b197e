#include "decoder/ReadingDictionary.h"

#include <algorithm>

namespace vantrel {

void ReadingBatch::clear() {
    rawEeg.clear();
    blinkStrength.reset();
    data.reset();
    droppedRaw = 0;
}

void ReadingDictionary::rawSample(std::int16_t sample) {
    if (rawCount_ == kRawCapacity) {
        // Full: the oldest slot becomes the newest.
        rawHead_ = (rawHead_ + 1) % kRawCapacity;
        --rawCount_;
        ++droppedRaw_;
        ++totalDroppedRaw_;
    }
    raw_[(rawHead_ + rawCount_) % kRawCapacity] = sample;
    ++rawCount_;
}

void ReadingDictionary::blink(std::int32_t strength) {
    blink_ = strength;
}

void ReadingDictionary::eegRecord(const EegRecord& record) {
    data_ = record;
}

void ReadingDictionary::takeInto(ReadingBatch& batch) {
    batch.rawEeg.resize(rawCount_);
    // The ring's two runs, oldest first.
    const std::size_t first = std::min(rawCount_, kRawCapacity - rawHead_);
    std::copy_n(raw_.begin() + static_cast<std::ptrdiff_t>(rawHead_), first, batch.rawEeg.begin());
    std::copy_n(raw_.begin(), rawCount_ - first,
                batch.rawEeg.begin() + static_cast<std::ptrdiff_t>(first));
    batch.blinkStrength = blink_;
    batch.data = data_;
    batch.droppedRaw = droppedRaw_;
    clear();
}

ReadingBatch ReadingDictionary::takeAndEmpty() {
    ReadingBatch batch;
    takeInto(batch);
    return batch;
}

void ReadingDictionary::clear() {
    rawHead_ = 0;
    rawCount_ = 0;
    droppedRaw_ = 0;
    blink_.reset();
    data_.reset();
}

} // namespace vantrel
