#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::mqtt {

/// What the status topic says.
enum class BridgeStatus { Online, NoHeadset, NoRelay, Offline };

/// The status topic's text for `status` ("online", "no-headset", "no-relay", "offline").
std::string_view statusText(BridgeStatus status);

/// One message waiting for the broker.
struct Outgoing {
    enum class Kind { Raw, Blink, Data };
    Kind kind = Kind::Raw;
    std::string record;                            ///< blink and data: the relay's record
    std::uint64_t seq = 0;                         ///< raw: number of the first sample
    std::int64_t wallMs = 0;                       ///< raw: when its first sample came (Unix ms)
    std::vector<std::int32_t> samples;             ///< raw: the samples, in order
    std::chrono::steady_clock::time_point arrived; ///< when it came from the relay
};

/// How the bridge batches and how long it keeps readings for an absent broker.
struct CoreSettings {
    std::chrono::milliseconds batch{20};   ///< raw messages go out about this often
    std::chrono::seconds backlog{10};      ///< readings older than this are dropped
    std::chrono::milliseconds stale{2000}; ///< no reading this long: the headset is gone
};

/// Tallies since the start.
struct CoreCounters {
    std::uint64_t samples = 0;        ///< raw samples read from the relay
    std::uint64_t records = 0;        ///< blink and data records read from the relay
    std::uint64_t droppedSamples = 0; ///< raw samples dropped from a full backlog
    std::uint64_t droppedRecords = 0; ///< records dropped from a full backlog
    std::uint64_t badPieces = 0;      ///< text from the relay that is no record
};

/// The bridge's decisions, apart from every socket: what the relay's records mean for the
/// status topic, how raw samples are batched and numbered, and which readings wait for an
/// absent broker and which are dropped. One thread; the caller passes the time.
///
/// Raw samples are numbered from 0 in the order the relay sent them; a raw message carries
/// the number of its first sample, so a subscriber sees any loss as a gap. Raw messages go out
/// at one a `batch` on average: samples that trickle in wait for the next one, while a burst
/// (the relay writes its samples in bursts) leaves at once as long as the average allows it,
/// with room for one message more, so a burst that follows a late one closely is not held.
class BridgeCore {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    explicit BridgeCore(CoreSettings settings);

    /// The relay accepted the connection and has the configuration object.
    void relayConnected(TimePoint now);
    /// The relay cannot be reached or closed the connection.
    void relayLost(TimePoint now);
    /// A piece the framer cut from the relay's stream (`isObject`: a whole JSON object).
    void piece(std::string_view text, bool isObject, TimePoint now, std::int64_t wallMs);
    /// Lets time pass: closes a batch that is due, notices a headset that fell silent.
    void tick(TimePoint now);
    /// Closes the batch in progress whatever the cadence (the bridge is ending).
    void closeBatchNow(TimePoint now) { closeBatch(now); }
    /// When tick() has something to do next, if anything.
    std::optional<TimePoint> nextDeadline() const;

    /// The broker took the connection: the status goes out again (the will may have
    /// replaced it), the backlog drops what has grown too old.
    void brokerConnected(TimePoint now);
    /// The broker is away: readings wait from now on.
    void brokerLost(TimePoint now);

    /// The current status, and whether the broker has yet to hear it.
    BridgeStatus status() const { return status_; }
    bool statusPending() const { return statusPending_; }
    /// The broker has the current status.
    void statusSent() { statusPending_ = false; }

    /// Messages waiting, oldest first.
    bool hasOutgoing() const { return !outbox_.empty(); }
    const Outgoing& front() const { return outbox_.front(); }
    /// The payload of the oldest message (a raw one carries the drop count as of now).
    std::string frontPayload() const;
    /// The oldest message is with the broker.
    void pop();
    /// Raw samples waiting in the backlog (batches closed, not yet published).
    std::size_t backlogSamples() const { return backlogSamples_; }

    const CoreCounters& counters() const { return counters_; }

private:
    void setStatus(BridgeStatus status, std::string_view why);
    void reading(TimePoint now);
    void closeBatch(TimePoint now);
    void refill(TimePoint now);
    void push(Outgoing message, TimePoint now);
    void trim(TimePoint now);
    void noteDrops(TimePoint now);

    CoreSettings settings_;
    BridgeStatus status_ = BridgeStatus::NoRelay;
    bool statusPending_ = true;
    bool brokerAway_ = true;
    std::optional<TimePoint> lastReading_; ///< while the relay is connected
    std::optional<Outgoing> batch_;        ///< raw samples not yet in a message
    /// Time earned for raw messages: each takes one batch of it, up to two batches are kept.
    std::chrono::steady_clock::duration credit_ = 2 * settings_.batch;
    std::optional<TimePoint> lastRefill_; ///< when credit_ was last brought up to date
    std::uint64_t nextSeq_ = 0;
    std::deque<Outgoing> outbox_;
    std::size_t backlogSamples_ = 0;
    std::size_t backlogRecords_ = 0;
    CoreCounters counters_;
    // Drop reports: the first drop of an outage at once, then at most one line a minute.
    std::optional<TimePoint> lastDropReport_;
    std::uint64_t reportedSamples_ = 0;
    std::uint64_t reportedRecords_ = 0;
    std::uint64_t outageSamples_ = 0; ///< dropped samples when the broker went away
    std::uint64_t outageRecords_ = 0; ///< dropped records when the broker went away
    std::optional<TimePoint> badReported_;
};

/// "N raw samples and M records", in the singular where one is meant.
std::string readingsText(std::uint64_t samples, std::uint64_t records);

/// The raw topic's JSON: {"seq":N,"time":T,"dropped":D,"rawEeg":[...]}.
std::string rawPayload(const Outgoing& message, std::uint64_t droppedSamples);

} // namespace vantrel::mqtt
