#pragma once

#include "coordinator/ReadingObserver.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace relay {

/// What one delivery to clients held, as the signal view needs it.
struct SignalEvent {
    std::vector<int> raw;                          ///< raw samples in order
    bool blink = false;                            ///< a blink record came with them
    std::optional<int> poorSignalLevel;            ///< from the full record
    std::optional<int> attention;                  ///< from the full record
    std::optional<int> meditation;                 ///< from the full record
    std::optional<std::array<long long, 8>> bands; ///< from the full record
    std::uint64_t droppedRawTotal = 0;             ///< the link's count of raw records dropped
    bool linkLost = false;                         ///< the link-lost record, nothing else
};

/// The numbers of one batch as the view takes them.
SignalEvent signalEventFrom(const vantrel::ReadingBatch& batch, std::uint64_t droppedRawTotal);

/// The bridge from the link's loop to the signal view: it keeps what arrived since the view
/// last took, bounded, so a view that is not drawing (minimised) holds no more than a few
/// seconds. Neither side ever waits for the other, and neither takes a lock: what waits is
/// handed over whole by exchanging one pointer. The writer (the link's loop, which brings both
/// notices) takes it out, adds its event and puts it back; the view takes it out for good, and
/// the writer then finding nothing starts anew. A view that takes while the writer holds it
/// finds nothing this time and all of it next time.
class SignalFeed final : public ReadingObserver {
public:
    /// Deliveries kept at most between two takes (about five seconds of batches); past it
    /// the oldest go, their samples still counted.
    static constexpr std::size_t kMaxPending = 256;

    SignalFeed() = default;
    /// Lets go of what still waits.
    ~SignalFeed() override;
    SignalFeed(const SignalFeed&) = delete;
    SignalFeed& operator=(const SignalFeed&) = delete;

    void batchFannedOut(const vantrel::ReadingBatch& batch, std::uint64_t droppedRawTotal) override;
    void linkLostSent() override;

    /// What arrived since the last take, oldest first.
    struct Taken {
        std::vector<SignalEvent> events;
        std::uint64_t skippedRaw = 0; ///< samples of deliveries that went to the bound
    };
    /// Takes everything waiting (any thread; the view's).
    Taken take();

private:
    /// Adds `event` to what waits, past the bound letting the oldest go; `event` may look at
    /// what waits first (the link-lost record keeps the last drop count).
    template <class MakeEvent> void push(MakeEvent makeEvent);
    /// Appends `event` to `into`, letting the oldest go past the bound.
    static void append(Taken& into, SignalEvent event);

    /// What waits for the view, owned by this pointer; null once the view took it.
    std::atomic<Taken*> pending_{nullptr};
};

/// The quality of the headset's contact as the view tells it.
enum class SignalState {
    Waiting,   ///< nothing heard yet
    Good,      ///< poorSignalLevel 0
    Poor,      ///< 1 to 199
    NoContact, ///< 200
    HeadsetOff ///< the link-lost record
};

/// What the signal window shows, decided without a display: the last samples of the raw
/// wave, where blinks arrived, the contact state, the last readings, the sample rate and the
/// relay's drop count. Main thread only.
class SignalModel {
public:
    using Clock = std::chrono::steady_clock;
    /// Samples kept: 4 s at 512 Hz.
    static constexpr std::size_t kCapacity = 2048;

    /// Takes one delivery.
    void apply(const SignalEvent& event);
    /// Counts samples that reached the relay's view but were not kept.
    void countSkipped(std::uint64_t samples);
    /// Updates the samples-per-second figure; call often (it measures whole seconds).
    void tick(Clock::time_point now);
    /// Forgets everything, for a window opened anew.
    void reset(Clock::time_point now);

    /// The kept samples, oldest first.
    std::vector<int> samples() const;
    /// Indices into samples() of the sample that had arrived last when each blink came.
    std::vector<std::size_t> blinkMarks() const;
    /// Smallest and largest kept sample (0, 0 without any).
    std::pair<int, int> range() const;

    SignalState state() const { return state_; }
    /// The last poorSignalLevel (meaningful for Poor).
    int poorSignalLevel() const { return poorSignalLevel_; }
    /// The contact state in words: "Good contact", "Poor signal (50)", ...
    std::string stateText() const;

    std::optional<int> attention() const { return attention_; }
    std::optional<int> meditation() const { return meditation_; }
    const std::optional<std::array<long long, 8>>& bands() const { return bands_; }
    /// Raw samples per second over the last whole second; empty until one passed.
    std::optional<double> rawRate() const { return rawRate_; }
    /// Raw samples received since reset.
    std::uint64_t rawTotal() const { return rawTotal_; }
    /// The relay's count of raw records dropped at its bound.
    std::uint64_t droppedRaw() const { return droppedRaw_; }
    /// Changes with every change of the wave or its blink marks, so a view redraws it only
    /// then.
    std::uint64_t traceRevision() const { return traceRevision_; }
    /// Changes with every change of everything else shown (the contact state, readings, rate,
    /// drop count), which changes about once a second.
    std::uint64_t readingsRevision() const { return readingsRevision_; }

private:
    std::vector<int> ring_ = std::vector<int>(kCapacity); ///< written at next_
    std::size_t next_ = 0;                                ///< the slot the next sample takes
    std::uint64_t total_ = 0;                             ///< samples ever kept
    std::vector<std::uint64_t> blinks_;                   ///< sample totals at each blink
    SignalState state_ = SignalState::Waiting;            ///< see state()
    int poorSignalLevel_ = 0;                             ///< see poorSignalLevel()
    std::optional<int> attention_;                        ///< see attention()
    std::optional<int> meditation_;                       ///< see meditation()
    std::optional<std::array<long long, 8>> bands_;       ///< see bands()
    std::optional<double> rawRate_;                       ///< see rawRate()
    std::uint64_t rawTotal_ = 0;                          ///< see rawTotal()
    std::uint64_t droppedRaw_ = 0;                        ///< see droppedRaw()
    std::uint64_t traceRevision_ = 0;                     ///< see traceRevision()
    std::uint64_t readingsRevision_ = 0;                  ///< see readingsRevision()
    Clock::time_point windowStart_{};                     ///< start of the rate window
    std::uint64_t windowSamples_ = 0;                     ///< samples in the rate window
};

} // namespace relay
