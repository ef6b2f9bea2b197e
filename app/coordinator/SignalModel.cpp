/*
 * Turns decoded batches into plain event records, hands them from the link's loop to the view, and
 * folds them into the state a signal window shows. Batches and the link-lost notice go through
 * push() into one backlog, which take() empties. The events taken are meant for apply() and the
 * backlog's skipped count for countSkipped(), while tick() derives the sample rate. The atomic
 * backlog pointer is the only state the two threads share; the model has no locking of its own.
 */
#include "coordinator/SignalModel.h"

#include "decoder/ReadingDictionary.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace relay {
SignalEvent signalEventFrom(const vantrel::ReadingBatch& batch, std::uint64_t droppedRawTotal) {
    SignalEvent event;
    event.raw.assign(batch.rawEeg.begin(), batch.rawEeg.end());
    event.blink = batch.blinkStrength.has_value();
    event.droppedRawTotal = droppedRawTotal;
    // Without a full record the optionals stay empty, and apply() then leaves the last readings as
    // they were.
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

SignalFeed::~SignalFeed() {
    std::unique_ptr<Taken> left(pending_.exchange(nullptr));
}

void SignalFeed::batchFannedOut(const vantrel::ReadingBatch& batch, std::uint64_t droppedRawTotal) {
    push([&](const Taken&) { return signalEventFrom(batch, droppedRawTotal); });
}

void SignalFeed::linkLostSent() {
    push([](const Taken& waiting) {
        SignalEvent event;
        event.linkLost = true;
        // Keep the drop count the view last heard of: this record carries none.
        if (!waiting.events.empty()) {
            event.droppedRawTotal = waiting.events.back().droppedRawTotal;
        }
        return event;
    });
}

template <class MakeEvent> void SignalFeed::push(MakeEvent makeEvent) {
    // While the backlog is out, this writer alone owns it, so it can be changed without a lock.
    // Acquire pairs with the release that put it back, making its contents visible here.
    std::unique_ptr<Taken> waiting(pending_.exchange(nullptr, std::memory_order_acquire));
    if (!waiting) {
        waiting = std::make_unique<Taken>(); // the view took the last: a new backlog
    }
    // The event is made before it is appended, so linkLostSent() sees the previous event at the
    // back, not its own.
    append(*waiting, makeEvent(*waiting));
    // Put back. Only a second writer, which the loop's one writer rules out, could have put a
    // backlog of its own meanwhile: it is taken in too, so that even then nothing is lost.
    Taken* expected = nullptr;
    while (!pending_.compare_exchange_weak(expected, waiting.get(), std::memory_order_acq_rel,
                                           std::memory_order_relaxed)) {
        // The weak exchange may fail although the pointer was null; nothing needs merging then,
        // only another try.
        if (expected == nullptr) {
            continue;
        }
        std::unique_ptr<Taken> other(pending_.exchange(nullptr, std::memory_order_acquire));
        if (other) {
            waiting->skippedRaw += other->skippedRaw;
            for (auto& event : other->events) {
                append(*waiting, std::move(event));
            }
        }
        expected = nullptr;
    }
    waiting.release(); // owned by pending_ now
}

void SignalFeed::append(Taken& into, SignalEvent event) {
    into.events.push_back(std::move(event));
    if (into.events.size() > kMaxPending) {
        // Counted before the erase destroys it: at the 257th event the oldest goes, and its
        // samples live on only in this number.
        into.skippedRaw += into.events.front().raw.size();
        into.events.erase(into.events.begin());
    }
}

SignalFeed::Taken SignalFeed::take() {
    const std::unique_ptr<Taken> waiting(pending_.exchange(nullptr, std::memory_order_acq_rel));
    return waiting ? std::move(*waiting) : Taken{};
}

// ---- model ----

void SignalModel::apply(const SignalEvent& event) {
    if (event.linkLost) {
        // Only the contact state changes; the wave and the last readings stay.
        state_ = SignalState::HeadsetOff;
        ++readingsRevision_;
        return;
    }
    if (!event.raw.empty() || event.blink) {
        ++traceRevision_;
    }
    // Must run before the updates below, as it compares with the old drop count and state.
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
    // Number of the oldest sample still in the ring: after 3000 samples it is 3000 - 2048 = 952,
    // so a blink at 900 is forgotten.
    const std::uint64_t oldest = total_ > kCapacity ? total_ - kCapacity : 0;
    std::erase_if(blinks_, [oldest](std::uint64_t at) { return at < oldest; });
    // A blink before any sample has nothing to mark.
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
    // total_ stays untouched: it numbers the samples in the ring, and these never entered it.
    rawTotal_ += samples;
    windowSamples_ += samples;
}

void SignalModel::tick(Clock::time_point now) {
    const double elapsed = std::chrono::duration<double>(now - windowStart_).count();
    if (elapsed >= 1.0) {
        // Divided by the time really passed, so a late tick stays right: 768 samples in 1.5 s give
        // 512.
        rawRate_ = static_cast<double>(windowSamples_) / elapsed;
        windowStart_ = now;
        windowSamples_ = 0;
        ++readingsRevision_;
    }
}

void SignalModel::reset(Clock::time_point now) {
    *this = SignalModel();
    // Otherwise the first window would reach back to the clock's epoch.
    windowStart_ = now;
}

std::vector<int> SignalModel::samples() const {
    const std::size_t count = std::min<std::uint64_t>(total_, kCapacity);
    std::vector<int> out;
    out.reserve(count);
    // Adding kCapacity keeps the unsigned subtraction from wrapping. With 100 samples, next_ is
    // 100 and start 0; once the ring is full, start is next_, the oldest slot.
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
            // With 3000 samples, a blink at 2999 gives 2999 - 952 = 2047, the last index of
            // samples().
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
