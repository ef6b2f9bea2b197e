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
    std::chrono::seconds backlog{10};      ///< readings never sent older than this are dropped
    std::chrono::milliseconds stale{2000}; ///< no reading this long: the headset is gone
    /// Messages sent and waiting for the broker's receipt at most; the next ones wait in the
    /// backlog meanwhile (100 messages are about 2 s of readings).
    std::size_t window = 100;
};

/// Tallies since the start.
struct CoreCounters {
    std::uint64_t samples = 0;          ///< raw samples read from the relay
    std::uint64_t records = 0;          ///< blink and data records read from the relay
    std::uint64_t publishedSamples = 0; ///< raw samples the broker confirmed (QoS 0: sent)
    std::uint64_t publishedRecords = 0; ///< records the broker confirmed
    std::uint64_t droppedSamples = 0;   ///< raw samples that never reached the broker
    std::uint64_t droppedRecords = 0;   ///< records that never reached the broker
    std::uint64_t badPieces = 0;        ///< text from the relay that is no record
};

/// The bridge's decisions, apart from every socket: what the relay's records mean for the
/// status topic, how raw samples are batched and numbered, and which readings wait for an
/// absent broker and which are dropped. One thread; the caller passes the time.
///
/// A message sent at QoS 1 or 2 stays here until the broker's receipt for it comes: a broker
/// that stalls or a connection that breaks loses nothing it had not confirmed, since every
/// such message is sent again, in order, on the next connection (so a subscriber may see one
/// twice, with the same number). At most `window` messages wait for a receipt; the others
/// wait in the backlog, where those older than `backlog` are dropped and counted. A message
/// once sent is never dropped while the bridge runs: the broker may still have it.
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

    /// The broker took connection number `session`: the status goes out again (the will may
    /// have replaced it), messages sent on an earlier connection and not confirmed go out
    /// again first, the backlog drops what has grown too old.
    void brokerConnected(TimePoint now, std::uint64_t session = 1);
    /// The broker is away: readings wait from now on.
    void brokerLost(TimePoint now);

    /// The current status, and whether the broker has yet to hear it.
    BridgeStatus status() const { return status_; }
    bool statusPending() const { return statusPending_; }
    /// The broker has the current status.
    void statusSent() { statusPending_ = false; }

    /// Whether a message is to be sent now: one to send again on this connection, else the
    /// oldest of the backlog while the window has room.
    bool hasOutgoing() const;
    /// The message to send now (with hasOutgoing()).
    const Outgoing& front() const;
    /// Its payload (a raw one carries the drop count as of now).
    std::string frontPayload() const;
    /// The message to send now went out without a receipt to wait for (QoS 0).
    void pop();
    /// The message to send now went out on connection `session` as message `mid`: it is kept
    /// until acknowledged().
    void sent(std::uint64_t session, int mid);
    /// The link will never take the message to send now (too large, say): it is dropped.
    void refused();
    /// The broker confirmed message `mid` of connection `session`.
    void acknowledged(std::uint64_t session, int mid);
    /// Raw samples waiting in the backlog (batches closed, never sent).
    std::size_t backlogSamples() const { return backlogSamples_; }
    /// Raw samples and records sent and not confirmed yet.
    std::size_t unconfirmedSamples() const;
    std::size_t unconfirmedRecords() const;
    /// The bridge ends: what the broker has not confirmed is lost, counted with the drops
    /// and said.
    void abandonUnconfirmed();

    const CoreCounters& counters() const { return counters_; }

private:
    void setStatus(BridgeStatus status, std::string_view why);
    void reading(TimePoint now);
    void closeBatch(TimePoint now);
    void refill(TimePoint now);
    void push(Outgoing message, TimePoint now);
    void trim(TimePoint now);
    void noteDrops(TimePoint now);
    void countPublished(const Outgoing& message);
    void countDropped(const Outgoing& message);
    /// The first unconfirmed message still to be sent on this connection, if any.
    std::size_t firstToResend() const;
    /// Takes the message to send now out of where it waits.
    Outgoing takeFront();

    /// A message sent at QoS 1 or 2, waiting for the broker's receipt.
    struct Unconfirmed {
        Outgoing message;
        std::uint64_t session = 0; ///< the connection it was last sent on
        int mid = 0;               ///< its message id there
    };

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
    std::uint64_t session_ = 0;           ///< the broker's connection now (0: none yet)
    std::deque<Unconfirmed> unconfirmed_; ///< oldest first; those of session_ come first
    std::deque<Outgoing> outbox_;         ///< the backlog: never sent, oldest first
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
