/*
 * Decides what is published and when, with no socket or clock of its own: the caller passes in the
 * time. piece() sorts relay text into raw samples, gathered in an open batch, and records, queued
 * at once; tick() closes the batch when its pacing credit allows. Messages wait in outbox_,
 * bounded by trim(), and after a QoS 1 send move to unconfirmed_ until acknowledged() removes
 * them. The caller asks hasOutgoing(), reads front() and frontPayload(), and reports the outcome
 * with exactly one of pop(), sent() or refused(). Each message leaving the queues is counted once,
 * as published or dropped.
 */
#include "BridgeCore.h"

#include "relayclient/RelayClient.h"

#include "platform/Log.h"
#include "platform/NumberFormat.h"
#include "platform/NumberParse.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace vantrel::mqtt {
namespace {

using namespace std::chrono_literals;

// A backlog never holds more than this many samples (twice the headset's rate) or records
// per second of --backlog-s, whatever the relay sends.
constexpr std::size_t kSamplesPerSecondCap = 1024;
constexpr std::size_t kRecordsPerSecondCap = 64;
constexpr auto kReportEvery = 60s;
// A run of quick bursts may send one raw message more than one a batch.
constexpr int kBurstBatches = 2;

constexpr std::string_view kRawPrefix = "{\"rawEeg\":";
using relayclient::kKeepAliveQuestion;
using relayclient::kLinkLostRecord;
using relayclient::kNoContactRecord;

// A fast path that spares the many raw samples a JSON parse. The prefix is 10 characters, so in
// {"rawEeg":-12}, 14 long, the number is the 3 characters after it. The size test demands at least
// one character between prefix and brace. Anything else gives nullopt, and piece() goes on to the
// full parser.
std::optional<std::int32_t> rawValue(std::string_view text) {
    if (text.size() <= kRawPrefix.size() + 1 || text.substr(0, kRawPrefix.size()) != kRawPrefix ||
        text.back() != '}') {
        return std::nullopt;
    }
    return parseNumber<std::int32_t>(
        text.substr(kRawPrefix.size(), text.size() - kRawPrefix.size() - 1));
}

std::string count(std::uint64_t n) {
    return formatInt(static_cast<long long>(n));
}

} // namespace

std::string readingsText(std::uint64_t samples, std::uint64_t records) {
    return count(samples) + (samples == 1 ? " raw sample and " : " raw samples and ") +
           count(records) + (records == 1 ? " record" : " records");
}

std::string_view statusText(BridgeStatus status) {
    switch (status) {
    case BridgeStatus::Online:
        return "online";
    case BridgeStatus::NoHeadset:
        return "no-headset";
    case BridgeStatus::NoRelay:
        return "no-relay";
    case BridgeStatus::Offline:
        break;
    }
    return "offline";
}

// seq is the number of the first sample in the message, so a reader can find gaps: a message with
// seq 100 and 51 samples is followed by one with seq 151 unless something was lost.
std::string rawPayload(const Outgoing& message, std::uint64_t droppedSamples) {
    std::string text;
    // Seven characters hold a sample such as -32768 with its comma; a longer value only makes the
    // string grow.
    text.reserve(48 + message.samples.size() * 7);
    text += "{\"seq\":";
    text += count(message.seq);
    text += ",\"time\":";
    text += formatInt(message.wallMs);
    text += ",\"dropped\":";
    text += count(droppedSamples);
    text += ",\"rawEeg\":[";
    for (std::size_t i = 0; i < message.samples.size(); ++i) {
        if (i > 0) {
            text.push_back(',');
        }
        text += formatInt(message.samples[i]);
    }
    text += "]}";
    return text;
}

BridgeCore::BridgeCore(CoreSettings settings) : settings_(settings) {}

// Only a change marks the status for publishing and logs it, so callers may repeat the current one
// freely, as reading() does for every sample.
void BridgeCore::setStatus(BridgeStatus status, std::string_view why) {
    if (status == status_) {
        return;
    }
    status_ = status;
    statusPending_ = true;
    log(std::string("status ") + std::string(statusText(status)) + " (" + std::string(why) + ")");
}

void BridgeCore::relayConnected(TimePoint now) {
    // Not a reading, only a starting point; the silence check in tick() applies once the status is
    // Online.
    lastReading_ = now;
    setStatus(BridgeStatus::NoHeadset, "connected to the relay, no reading yet");
}

void BridgeCore::relayLost(TimePoint now) {
    // Samples from before the loss go into a message of their own, so a batch never spans two
    // relay connections.
    closeBatch(now);
    lastReading_.reset();
    setStatus(BridgeStatus::NoRelay, "the relay cannot be reached");
}

void BridgeCore::reading(TimePoint now) {
    lastReading_ = now;
    setStatus(BridgeStatus::Online, "the headset streams");
}

// Takes one piece from the framer. A raw sample joins the batch, a known record is queued, and
// whatever is neither is counted as bad, apart from the relay's keep-alive question. A record is
// queued at once while samples that came before it may still sit in the open batch, so it can be
// published ahead of them.
void BridgeCore::piece(std::string_view text, bool isObject, TimePoint now, std::int64_t wallMs) {
    if (isObject) {
        if (auto value = rawValue(text)) {
            if (!batch_) {
                batch_.emplace();
                // The batch carries the number and times of its first sample. seq is read before
                // nextSeq_ is advanced below.
                batch_->seq = nextSeq_;
                batch_->wallMs = wallMs;
                batch_->arrived = now;
            }
            batch_->samples.push_back(*value);
            ++nextSeq_;
            ++counters_.samples;
            reading(now);
            return;
        }
        // Exceptions are turned off, so malformed text yields a discarded value, which is_object()
        // rejects. The parse only checks and classifies; what gets published is the original text.
        auto record = nlohmann::json::parse(text, nullptr, false);
        if (record.is_object()) {
            // Changes the status but is neither counted nor published as a record.
            if (text == kLinkLostRecord) {
                lastReading_ = now;
                setStatus(BridgeStatus::NoHeadset, "the relay lost the headset");
                return;
            }
            const bool blink = record.contains("blinkStrength");
            if (blink || record.contains("eegPower") || record.contains("veskor")) {
                ++counters_.records;
                Outgoing message;
                message.kind = blink ? Outgoing::Kind::Blink : Outgoing::Kind::Data;
                message.record = std::string(text);
                message.arrived = now;
                push(std::move(message), now);
                // This record is published like the others, yet it must not pass through
                // reading(), which would set the status to Online.
                if (text == kNoContactRecord) {
                    lastReading_ = now;
                    setStatus(BridgeStatus::NoHeadset, "the headset's port opened, no contact yet");
                } else {
                    reading(now);
                }
                return;
            }
        }
    } else if (text == kKeepAliveQuestion) {
        return; // the relay asking whether the client lives is no reading and no fault
    }
    ++counters_.badPieces;
    // The first bad piece is logged at once, later ones at most once a minute with the running
    // total; the cut to 80 bytes keeps a long piece from flooding the log.
    if (!badReported_ || now - *badReported_ >= kReportEvery) {
        badReported_ = now;
        std::string shown(text.substr(0, 80));
        log(LogLevel::Warning, "skipped text from the relay that is no record (" +
                                   count(counters_.badPieces) + " so far): " + shown);
    }
}

void BridgeCore::closeBatch(TimePoint now) {
    if (!batch_) {
        return;
    }
    Outgoing message = std::move(*batch_);
    batch_.reset();
    push(std::move(message), now);
}

// Elapsed time is the credit, and a message costs one batch length. With a batch of 100 ms the
// credit stops at 200 ms, so a long silence cannot save up for a flood. The first call has no
// earlier time to measure from and adds nothing.
void BridgeCore::refill(TimePoint now) {
    if (lastRefill_) {
        credit_ = std::min<std::chrono::steady_clock::duration>(kBurstBatches * settings_.batch,
                                                                credit_ + (now - *lastRefill_));
    }
    lastRefill_ = now;
}

void BridgeCore::tick(TimePoint now) {
    refill(now);
    // One message a batch on average, and a spare one: the relay writes its samples in bursts
    // on a cadence of its own, and a burst that comes early after a late one goes out at once
    // instead of waiting for ours.
    if (batch_ && credit_ >= settings_.batch) {
        // With 200 ms saved and a 100 ms batch, one message leaves and 100 remain; samples
        // arriving 5 ms later find 105 and leave too, and the next batch waits 95 ms for the
        // remaining 5 to grow to 100.
        credit_ -= settings_.batch;
        closeBatch(now);
    }
    // Only Online can go stale; the next reading brings it back.
    if (status_ == BridgeStatus::Online && lastReading_ && now - *lastReading_ >= settings_.stale) {
        setStatus(BridgeStatus::NoHeadset,
                  "no reading for " + formatInt(settings_.stale.count()) + " ms");
    }
}

// Mirrors the two conditions in tick(), so the caller sleeps exactly until one of them can hold. A
// batch that may already go returns its arrival time, which lies in the past and means no sleep.
// If a condition in tick() changes, this has to change with it.
std::optional<BridgeCore::TimePoint> BridgeCore::nextDeadline() const {
    std::optional<TimePoint> next;
    if (batch_) {
        next = !lastRefill_ || credit_ >= settings_.batch
                   ? batch_->arrived
                   : *lastRefill_ + (settings_.batch - credit_);
    }
    if (status_ == BridgeStatus::Online && lastReading_) {
        const auto silent = *lastReading_ + settings_.stale;
        next = next ? std::min(*next, silent) : silent;
    }
    return next;
}

void BridgeCore::push(Outgoing message, TimePoint now) {
    if (message.kind == Outgoing::Kind::Raw) {
        backlogSamples_ += message.samples.size();
    } else {
        ++backlogRecords_;
    }
    outbox_.push_back(std::move(message));
    trim(now);
}

// Drops from the oldest end while the front is too old or either total is over its cap. A backlog
// of 30 s allows 30720 samples and 1920 records; one below a second still gets the caps of one
// second. Messages in unconfirmed_ are not touched here, since the window bounds them.
void BridgeCore::trim(TimePoint now) {
    const std::size_t seconds = static_cast<std::size_t>(
        std::max<long long>(1, static_cast<long long>(settings_.backlog.count())));
    const std::size_t sampleCap = seconds * kSamplesPerSecondCap;
    const std::size_t recordCap = seconds * kRecordsPerSecondCap;
    bool dropped = false;
    while (!outbox_.empty() && (now - outbox_.front().arrived > settings_.backlog ||
                                backlogSamples_ > sampleCap || backlogRecords_ > recordCap)) {
        // A reference into the queue, so both totals are adjusted before pop_front() ends its
        // life.
        const Outgoing& oldest = outbox_.front();
        countDropped(oldest);
        if (oldest.kind == Outgoing::Kind::Raw) {
            backlogSamples_ -= oldest.samples.size();
        } else {
            --backlogRecords_;
        }
        outbox_.pop_front();
        dropped = true;
    }
    if (dropped) {
        noteDrops(now);
    }
}

// Logs at most once per kReportEvery. Drops in between stay in the difference from the reported
// totals: with 3000 samples reported and 5000 dropped by now, the next line says 2000.
void BridgeCore::noteDrops(TimePoint now) {
    if (lastDropReport_ && now - *lastDropReport_ < kReportEvery) {
        return;
    }
    const auto samples = counters_.droppedSamples - reportedSamples_;
    const auto records = counters_.droppedRecords - reportedRecords_;
    log(LogLevel::Warning,
        (lastDropReport_ ? std::string("still dropping: ")
                         : "the backlog of " + formatInt(settings_.backlog.count()) +
                               " s is full, dropping the oldest readings: ") +
            readingsText(samples, records) + (lastDropReport_ ? " in the last minute" : "") + " (" +
            count(counters_.droppedSamples) + " samples in all)");
    lastDropReport_ = now;
    reportedSamples_ = counters_.droppedSamples;
    reportedRecords_ = counters_.droppedRecords;
}

void BridgeCore::brokerConnected(TimePoint now, std::uint64_t session) {
    // Sent anew on every connection, even if unchanged, because the broker may have published the
    // offline will in the meantime.
    statusPending_ = true;
    // From here on, every unconfirmed message with another number is due for resending.
    session_ = session;
    // Done before the totals below are compared, so that readings which aged out during the outage
    // are included in them.
    trim(now);
    if (brokerAway_) {
        const auto samples = counters_.droppedSamples - outageSamples_;
        const auto records = counters_.droppedRecords - outageRecords_;
        if (samples > 0 || records > 0) {
            log(LogLevel::Warning, "while the broker was away " + readingsText(samples, records) +
                                       " were dropped (" + count(counters_.droppedSamples) +
                                       " samples in all)");
        }
        const auto again = unconfirmed_.size();
        if (again > 0) {
            log("sending again " + readingsText(unconfirmedSamples(), unconfirmedRecords()) +
                " the broker had not confirmed");
        }
    }
    brokerAway_ = false;
    // The next drop belongs to a new episode and is reported at once.
    lastDropReport_.reset();
}

void BridgeCore::brokerLost(TimePoint) {
    // The totals are noted only on the first call of an outage; a repeated one would hide the
    // drops made since.
    if (!brokerAway_) {
        outageSamples_ = counters_.droppedSamples;
        outageRecords_ = counters_.droppedRecords;
    }
    brokerAway_ = true;
}

// Messages sent on the current connection form the front part of the list, so the first with
// another number is the next to resend. With session_ at 2, numbers 2, 1, 1 give index 1. An index
// equal to the size means nothing is left to resend.
std::size_t BridgeCore::firstToResend() const {
    std::size_t i = 0;
    while (i < unconfirmed_.size() && unconfirmed_[i].session == session_) {
        ++i;
    }
    return i;
}

// Resends come before new messages and ignore the window, as they already hold a place in it. The
// window is at least 1, so a setting of 0 still lets messages through one at a time.
bool BridgeCore::hasOutgoing() const {
    return firstToResend() < unconfirmed_.size() ||
           (!outbox_.empty() && unconfirmed_.size() < std::max<std::size_t>(1, settings_.window));
}

// Call only when hasOutgoing() is true; with both queues exhausted there is no element to refer
// to. The reference holds until the message is popped, sent or refused.
const Outgoing& BridgeCore::front() const {
    const std::size_t again = firstToResend();
    return again < unconfirmed_.size() ? unconfirmed_[again].message : outbox_.front();
}

std::string BridgeCore::frontPayload() const {
    const Outgoing& message = front();
    if (message.kind == Outgoing::Kind::Raw) {
        // Built at each call with the drop count of that moment, so a resent message may report
        // more drops than it did the first time.
        return rawPayload(message, counters_.droppedSamples);
    }
    return message.record;
}

void BridgeCore::countPublished(const Outgoing& message) {
    if (message.kind == Outgoing::Kind::Raw) {
        counters_.publishedSamples += message.samples.size();
    } else {
        ++counters_.publishedRecords;
    }
}

void BridgeCore::countDropped(const Outgoing& message) {
    if (message.kind == Outgoing::Kind::Raw) {
        counters_.droppedSamples += message.samples.size();
    } else {
        ++counters_.droppedRecords;
    }
}

// Removes the very message that front() shows, by the same choice. Only those from the outbox are
// taken off the backlog totals, because sent() has already done so for unconfirmed ones.
Outgoing BridgeCore::takeFront() {
    const std::size_t again = firstToResend();
    if (again < unconfirmed_.size()) {
        Outgoing message = std::move(unconfirmed_[again].message);
        unconfirmed_.erase(unconfirmed_.begin() + static_cast<std::ptrdiff_t>(again));
        return message;
    }
    Outgoing message = std::move(outbox_.front());
    outbox_.pop_front();
    if (message.kind == Outgoing::Kind::Raw) {
        backlogSamples_ -= message.samples.size();
    } else {
        --backlogRecords_;
    }
    return message;
}

void BridgeCore::pop() {
    countPublished(takeFront());
}

void BridgeCore::refused() {
    countDropped(takeFront());
}

void BridgeCore::sent(std::uint64_t session, int mid) {
    const std::size_t again = firstToResend();
    if (again < unconfirmed_.size()) {
        // Renumbered in place, not moved to the end: this keeps the original order and lets the
        // current connection's part grow from the front, as firstToResend() relies on.
        unconfirmed_[again].session = session;
        unconfirmed_[again].mid = mid;
        return;
    }
    unconfirmed_.push_back({takeFront(), session, mid});
}

void BridgeCore::acknowledged(std::uint64_t session, int mid) {
    // Receipts come in the order the messages went out, so this is the first one nearly always.
    for (auto it = unconfirmed_.begin(); it != unconfirmed_.end(); ++it) {
        // Message ids are reused between connections, so the id alone could confirm the wrong
        // message. A receipt that matches nothing changes nothing.
        if (it->session == session && it->mid == mid) {
            countPublished(it->message);
            unconfirmed_.erase(it);
            return;
        }
    }
}

std::size_t BridgeCore::unconfirmedSamples() const {
    std::size_t n = 0;
    for (const auto& u : unconfirmed_) {
        n += u.message.kind == Outgoing::Kind::Raw ? u.message.samples.size() : 0;
    }
    return n;
}

std::size_t BridgeCore::unconfirmedRecords() const {
    std::size_t n = 0;
    for (const auto& u : unconfirmed_) {
        n += u.message.kind == Outgoing::Kind::Raw ? 0 : 1;
    }
    return n;
}

// For the end of the run: everything still queued or unconfirmed is counted as dropped. An
// unconfirmed message may have reached the broker even so; without its receipt it is not counted
// as published.
void BridgeCore::abandonUnconfirmed() {
    const auto samples = unconfirmedSamples() + backlogSamples_;
    const auto records = unconfirmedRecords() + backlogRecords_;
    if (samples == 0 && records == 0) {
        return;
    }
    for (const auto& u : unconfirmed_) {
        countDropped(u.message);
    }
    for (const auto& m : outbox_) {
        countDropped(m);
    }
    unconfirmed_.clear();
    outbox_.clear();
    backlogSamples_ = 0;
    backlogRecords_ = 0;
    log(LogLevel::Warning, "ending with " + readingsText(samples, records) +
                               " the broker has not confirmed; they are lost");
}

} // namespace vantrel::mqtt
