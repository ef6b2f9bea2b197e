#include "coordinator/SignalModel.h"

#include "decoder/ReadingDictionary.h"

#include <algorithm>
#include <utility>

namespace relay {
SignalEvent signalEventFrom(const vantrel::ReadingBatch& batch, std::uint64_t droppedRawTotal) {
    SignalEvent event;
    event.raw.assign(batch.rawEeg.begin(), batch.rawEeg.end());
    event.blink = batch.blinkStrength.has_value();
    event.droppedRawTotal = droppedRawTotal;
    if (batch.data) {
        const vantrel::EegRecord& record = *batch.data;
        event.poorSignalLevel = record.poorSignalLevel;
        event.attention = record.attention;
        event.meditation = record.meditation;
        std::array<long long, 8> bands{};
        std::copy(record.bands.begin(), record.bands.end(), bands.begin());
        event.bands = bands;
    }
    return event;
}

// ---- feed ----

void SignalFeed::batchFannedOut(const vantrel::ReadingBatch& batch, std::uint64_t droppedRawTotal) {
    push(signalEventFrom(batch, droppedRawTotal));
}

void SignalFeed::linkLostSent() {
    SignalEvent event;
    event.linkLost = true;
    std::lock_guard guard(mutex_);
    // Keep the drop count the view last heard of: this record carries none.
    if (!pending_.events.empty()) {
        event.droppedRawTotal = pending_.events.back().droppedRawTotal;
    }
    pending_.events.push_back(std::move(event));
    if (pending_.events.size() > kMaxPending) {
        pending_.skippedRaw += pending_.events.front().raw.size();
        pending_.events.erase(pending_.events.begin());
    }
}

void SignalFeed::push(SignalEvent event) {
    std::lock_guard guard(mutex_);
    pending_.events.push_back(std::move(event));
    if (pending_.events.size() > kMaxPending) {
        pending_.skippedRaw += pending_.events.front().raw.size();
        pending_.events.erase(pending_.events.begin());
    }
}

SignalFeed::Taken SignalFeed::take() {
    Taken out;
    std::lock_guard guard(mutex_);
    std::swap(out, pending_);
    return out;
}

// ---- model ----

void SignalModel::apply(const SignalEvent& event) {
    if (event.linkLost) {
        state_ = SignalState::HeadsetOff;
        ++readingsRevision_;
        return;
    }
    if (!event.raw.empty() || event.blink) {
        ++traceRevision_;
    }
    if (event.poorSignalLevel || event.attention || event.meditation || event.bands ||
        event.droppedRawTotal > droppedRaw_ ||
        (!event.raw.empty() && state_ == SignalState::HeadsetOff)) {
        ++readingsRevision_;
    }
    for (int sample : event.raw) {
        ring_[next_] = sample;
        next_ = (next_ + 1) % kCapacity;
        ++total_;
    }
    rawTotal_ += event.raw.size();
    windowSamples_ += event.raw.size();
    const std::uint64_t oldest = total_ > kCapacity ? total_ - kCapacity : 0;
    std::erase_if(blinks_, [oldest](std::uint64_t at) { return at < oldest; });
    if (event.blink && total_ > 0) {
        blinks_.push_back(total_ - 1);
    }
    droppedRaw_ = std::max(droppedRaw_, event.droppedRawTotal);
    if (event.poorSignalLevel) {
        poorSignalLevel_ = *event.poorSignalLevel;
        state_ = poorSignalLevel_ < 0      ? SignalState::HeadsetOff
                 : poorSignalLevel_ == 0   ? SignalState::Good
                 : poorSignalLevel_ >= 200 ? SignalState::NoContact
                                           : SignalState::Poor;
    } else if (!event.raw.empty() && state_ == SignalState::HeadsetOff) {
        // Samples again after the headset was off: the next full record tells the contact.
        state_ = SignalState::Waiting;
    }
    if (event.attention) {
        attention_ = event.attention;
    }
    if (event.meditation) {
        meditation_ = event.meditation;
    }
    if (event.bands) {
        bands_ = event.bands;
    }
}

void SignalModel::countSkipped(std::uint64_t samples) {
    rawTotal_ += samples;
    windowSamples_ += samples;
}

void SignalModel::tick(Clock::time_point now) {
    const double elapsed = std::chrono::duration<double>(now - windowStart_).count();
    if (elapsed >= 1.0) {
        rawRate_ = static_cast<double>(windowSamples_) / elapsed;
        windowStart_ = now;
        windowSamples_ = 0;
        ++readingsRevision_;
    }
}

void SignalModel::reset(Clock::time_point now) {
    *this = SignalModel();
    windowStart_ = now;
}

std::vector<int> SignalModel::samples() const {
    const std::size_t count = std::min<std::uint64_t>(total_, kCapacity);
    std::vector<int> out;
    out.reserve(count);
    const std::size_t start = (next_ + kCapacity - count) % kCapacity;
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(ring_[(start + i) % kCapacity]);
    }
    return out;
}

std::vector<std::size_t> SignalModel::blinkMarks() const {
    const std::uint64_t oldest = total_ > kCapacity ? total_ - kCapacity : 0;
    std::vector<std::size_t> out;
    for (auto at : blinks_) {
        if (at >= oldest) {
            out.push_back(static_cast<std::size_t>(at - oldest));
        }
    }
    return out;
}

std::pair<int, int> SignalModel::range() const {
    const auto kept = samples();
    if (kept.empty()) {
        return {0, 0};
    }
    auto [low, high] = std::minmax_element(kept.begin(), kept.end());
    return {*low, *high};
}

std::string SignalModel::stateText() const {
    switch (state_) {
    case SignalState::Waiting:
        return "Waiting for the headset";
    case SignalState::Good:
        return "Good contact";
    case SignalState::Poor:
        return "Poor signal (" + std::to_string(poorSignalLevel_) + ")";
    case SignalState::NoContact:
        return "No contact";
    case SignalState::HeadsetOff:
        return "Headset off";
    }
    return {};
}

} // namespace relay
