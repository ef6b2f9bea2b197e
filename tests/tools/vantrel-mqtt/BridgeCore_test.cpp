// The bridge's decisions with a hand-driven clock: batching on the relay's cadence, numbering,
// the status topic, and the bounded backlog while the broker is away.

#include "BridgeCore.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel::mqtt {
namespace {

using namespace std::chrono_literals;
using TimePoint = BridgeCore::TimePoint;

const std::string kNoContact =
    "{\"veskor\":{\"attention\":0,\"meditation\":0},\"eegPower\":{\"delta\":0,\"theta\":0,"
    "\"lowAlpha\":0,\"highAlpha\":0,\"lowBeta\":0,\"highBeta\":0,\"lowGamma\":0,\"highGamma\":0},"
    "\"poorSignalLevel\":200}";
const std::string kFull =
    "{\"veskor\":{\"attention\":53,\"meditation\":40},\"eegPower\":{\"delta\":1,\"theta\":2,"
    "\"lowAlpha\":3,\"highAlpha\":4,\"lowBeta\":5,\"highBeta\":6,\"lowGamma\":7,\"highGamma\":8},"
    "\"poorSignalLevel\":0}";

std::string raw(int value) {
    return "{\"rawEeg\":" + std::to_string(value) + "}";
}

// A core connected to a relay at t0, with the broker there unless told otherwise; published
// messages are collected as the bridge would hand them over after every turn.
struct Driver {
    explicit Driver(CoreSettings settings = {}, bool brokerUp = true) : core(settings) {
        core.relayConnected(t0);
        if (brokerUp) {
            core.brokerConnected(t0);
        }
        up = brokerUp;
    }
    void feed(const std::string& text, TimePoint at) { core.piece(text, true, at, 1000); }
    // One burst of `count` counting samples, then the turn's tick and publishing.
    void burst(int count, TimePoint at) {
        for (int i = 0; i < count; ++i) {
            feed(raw(next++), at);
        }
        turn(at);
    }
    // The turns the poll's time-outs would make before `limit`.
    void runUntil(TimePoint limit) {
        while (core.nextDeadline() && *core.nextDeadline() < limit) {
            turn(*core.nextDeadline());
        }
    }
    void turn(TimePoint at) {
        core.tick(at);
        while (up && core.hasOutgoing()) {
            sent.push_back({core.front(), core.frontPayload(), at});
            core.pop();
        }
    }
    struct Sent {
        Outgoing message;
        std::string payload;
        TimePoint at;
    };
    TimePoint t0{std::chrono::seconds(100)};
    BridgeCore core;
    bool up = false;
    int next = 0;
    std::vector<Sent> sent;
};

TEST(BridgeCore, RawPayloadIsNumberedJson) {
    Outgoing message;
    message.seq = 1024;
    message.wallMs = 1734567890123;
    message.samples = {12, -7, 32767};
    EXPECT_EQ(rawPayload(message, 3),
              R"({"seq":1024,"time":1734567890123,"dropped":3,"rawEeg":[12,-7,32767]})");
    message.samples.clear();
    EXPECT_EQ(rawPayload(message, 0),
              R"({"seq":1024,"time":1734567890123,"dropped":0,"rawEeg":[]})");
}

// The relay writes its raw samples in bursts about every 20 ms, with jitter; each burst
// should leave at once as one message, while the messages stay at one a batch on average.
TEST(BridgeCore, EachBurstOfTheRelayLeavesAsItComes) {
    struct Case {
        const char* name;
        std::vector<int> arrivalsMs;  // burst arrival times after t0
        std::vector<int> publishedMs; // when each burst's message left
    };
    const std::vector<Case> cases = {
        {"on time", {0, 20, 40, 60}, {0, 20, 40, 60}},
        {"jitter", {0, 26, 37, 61, 80}, {0, 26, 37, 61, 80}},
        {"a late burst delays no other", {0, 20, 47, 60, 80}, {0, 20, 47, 60, 80}},
        {"an early burst after a late one", {0, 32, 40, 60}, {0, 32, 40, 60}},
        {"a third burst in quick succession waits", {0, 20, 24, 28, 60}, {0, 20, 24, 40, 60}},
        {"after a pause the first burst leaves at once", {0, 500, 520}, {0, 500, 520}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Driver d;
        for (int ms : c.arrivalsMs) {
            const auto at = d.t0 + std::chrono::milliseconds(ms);
            d.runUntil(at);
            d.burst(10, at);
        }
        d.runUntil(d.t0 + 1s);
        ASSERT_EQ(d.sent.size(), c.publishedMs.size());
        for (std::size_t i = 0; i < d.sent.size(); ++i) {
            EXPECT_EQ(d.sent[i].at - d.t0, std::chrono::milliseconds(c.publishedMs[i])) << i;
            EXPECT_EQ(d.sent[i].message.seq, 10 * i);
            EXPECT_EQ(d.sent[i].message.samples.size(), 10u);
            EXPECT_EQ(d.sent[i].message.samples.front(), static_cast<int>(10 * i));
        }
    }
}

TEST(BridgeCore, SamplesTricklingInGoOutOnceABatch) {
    Driver d(CoreSettings{50ms, 10s, 2s});
    for (int ms = 0; ms < 1000; ms += 2) {
        d.burst(1, d.t0 + std::chrono::milliseconds(ms));
    }
    // 500 samples over a second at a 50 ms cadence: about 20 messages (and the spare one of
    // the start), every sample once.
    EXPECT_GE(d.sent.size(), 19u);
    EXPECT_LE(d.sent.size(), 22u);
    std::uint64_t expected = 0;
    for (const auto& s : d.sent) {
        EXPECT_EQ(s.message.seq, expected);
        expected += s.message.samples.size();
    }
    d.core.closeBatchNow(d.t0 + 1s);
    d.turn(d.t0 + 1s);
    EXPECT_EQ(d.sent.back().message.seq + d.sent.back().message.samples.size(), 500u);
}

TEST(BridgeCore, StatusFollowsTheRelaysRecords) {
    test::LogCapture logs;
    BridgeCore core{CoreSettings{}};
    const TimePoint t0{std::chrono::seconds(5)};
    EXPECT_EQ(core.status(), BridgeStatus::NoRelay);
    EXPECT_TRUE(core.statusPending());
    core.statusSent();

    struct Step {
        const char* what;
        std::function<void(BridgeCore&, TimePoint)> event;
        BridgeStatus expected;
        bool changes;
    };
    auto piece = [](std::string text) {
        return [text](BridgeCore& c, TimePoint at) { c.piece(text, true, at, 0); };
    };
    const std::vector<Step> steps = {
        {"relay connected", [](BridgeCore& c, TimePoint at) { c.relayConnected(at); },
         BridgeStatus::NoHeadset, true},
        {"no-contact record", piece(kNoContact), BridgeStatus::NoHeadset, false},
        {"raw sample", piece(raw(1)), BridgeStatus::Online, true},
        {"full record", piece(kFull), BridgeStatus::Online, false},
        {"link-lost record", piece("{\"poorSignalLevel\":-1}"), BridgeStatus::NoHeadset, true},
        {"blink", piece("{\"blinkStrength\":80}"), BridgeStatus::Online, true},
        {"no-contact record after readings", piece(kNoContact), BridgeStatus::NoHeadset, true},
        {"raw again", piece(raw(2)), BridgeStatus::Online, true},
        {"two silent seconds", [](BridgeCore& c, TimePoint at) { c.tick(at + 2s); },
         BridgeStatus::NoHeadset, true},
        {"relay gone", [](BridgeCore& c, TimePoint at) { c.relayLost(at); }, BridgeStatus::NoRelay,
         true},
    };
    TimePoint at = t0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        at += 10ms;
        step.event(core, at);
        EXPECT_EQ(core.status(), step.expected);
        EXPECT_EQ(core.statusPending(), step.changes);
        core.statusSent();
    }
    EXPECT_TRUE(logs.contains("status no-headset (no reading for 2000 ms)"));

    // The records went to their topics as they came, the no-contact record too.
    std::vector<std::string> records;
    while (core.hasOutgoing()) {
        if (core.front().kind != Outgoing::Kind::Raw) {
            records.push_back(core.frontPayload());
        }
        core.pop();
    }
    EXPECT_EQ(records,
              (std::vector<std::string>{kNoContact, kFull, "{\"blinkStrength\":80}", kNoContact}));
    EXPECT_EQ(statusText(BridgeStatus::Online), "online");
    EXPECT_EQ(statusText(BridgeStatus::NoHeadset), "no-headset");
    EXPECT_EQ(statusText(BridgeStatus::NoRelay), "no-relay");
    EXPECT_EQ(statusText(BridgeStatus::Offline), "offline");
}

TEST(BridgeCore, TextThatIsNoRecordIsCountedAndSaidOnceAMinute) {
    test::LogCapture logs;
    BridgeCore core{CoreSettings{}};
    const TimePoint t0{std::chrono::seconds(5)};
    core.relayConnected(t0);
    core.piece("Are you still there?", false, t0, 0);
    core.piece("garbage", false, t0, 0);
    core.piece("{\"unknown\":1}", true, t0 + 1s, 0);
    core.piece("{\"rawEeg\":12x}", true, t0 + 2s, 0);
    core.piece("{\"rawEeg\":7}", true, t0 + 61s, 0);
    core.piece("{broken", false, t0 + 61s, 0);
    EXPECT_EQ(core.counters().badPieces, 4u);
    EXPECT_EQ(core.counters().samples, 1u);
    std::size_t said = 0;
    for (const auto& line : logs.lines()) {
        said += line.find("no record") != std::string::npos;
    }
    EXPECT_EQ(said, 2u);
}

// 15 s of readings while the broker is away and 10 s of backlog: the oldest 5 s go, counted,
// said at once and then once a minute, and the first message after the broker returns carries
// the count; the numbers show subscribers where the gap is.
TEST(BridgeCore, BacklogKeepsTheNewestReadingsAndCountsWhatItDrops) {
    test::LogCapture logs;
    Driver d(CoreSettings{20ms, 10s, 2s}, /*brokerUp=*/false);
    const int bursts = 15 * 50;
    for (int i = 0; i < bursts; ++i) {
        const auto at = d.t0 + i * 20ms;
        if (i % 50 == 0) {
            d.feed(kFull, at);
        }
        d.burst(10, at);
    }
    const auto end = d.t0 + (bursts - 1) * 20ms;
    const auto& c = d.core.counters();
    EXPECT_EQ(c.samples, 7500u);
    EXPECT_NEAR(static_cast<double>(d.core.backlogSamples()), 5000, 20);
    EXPECT_EQ(c.droppedSamples + d.core.backlogSamples(), 7500u);
    EXPECT_NEAR(static_cast<double>(c.droppedRecords), 5, 1);
    std::size_t reports = 0;
    for (const auto& line : logs.lines()) {
        reports += line.find("dropping the oldest") != std::string::npos;
    }
    EXPECT_EQ(reports, 1u); // 15 s: the first drop only

    // The broker returns much later: what has grown too old goes too, the rest leaves in
    // order with the drop count, and the outage is summed up.
    d.up = true;
    d.core.brokerConnected(end + 2s);
    d.turn(end + 2s);
    ASSERT_FALSE(d.sent.empty());
    const auto& first = d.sent.front();
    EXPECT_GE(first.message.seq, c.droppedSamples - 10);
    EXPECT_NE(first.payload.find("\"dropped\":" + std::to_string(c.droppedSamples)),
              std::string::npos);
    std::uint64_t expected = first.message.seq;
    for (const auto& s : d.sent) {
        if (s.message.kind == Outgoing::Kind::Raw) {
            EXPECT_EQ(s.message.seq, expected);
            expected += s.message.samples.size();
        }
    }
    EXPECT_TRUE(logs.contains("while the broker was away"));
}

TEST(BridgeCore, DropsAreSaidAtMostOnceAMinute) {
    test::LogCapture logs;
    Driver d(CoreSettings{20ms, 1s, 2s}, /*brokerUp=*/false);
    for (int i = 0; i < 50 * 150; ++i) { // 150 s of bursts
        d.burst(10, d.t0 + i * 20ms);
    }
    std::size_t reports = 0;
    for (const auto& line : logs.lines()) {
        reports += line.find("dropping") != std::string::npos;
    }
    EXPECT_EQ(reports, 3u); // at once, after one minute, after two
    EXPECT_TRUE(logs.contains("still dropping: "));
}

TEST(BridgeCore, WithoutBacklogOnlyTheNewestBatchWaits) {
    Driver d(CoreSettings{20ms, 0s, 2s}, /*brokerUp=*/false);
    d.burst(10, d.t0);
    d.burst(10, d.t0 + 20ms);
    d.burst(10, d.t0 + 40ms);
    EXPECT_EQ(d.core.backlogSamples(), 10u);
    EXPECT_EQ(d.core.counters().droppedSamples, 20u);
}

// At QoS 1 a message stays until the broker's receipt: a window of three waits for receipts,
// the rest waits in the backlog, where only what was never sent grows too old and is dropped.
// A new connection sends the unconfirmed messages again, first and in order; a late receipt of
// the old connection still counts; the end counts what is left as lost.
TEST(BridgeCore, UnconfirmedMessagesAreKeptAndSentAgainOnTheNextConnection) {
    test::LogCapture logs;
    Driver d(CoreSettings{20ms, 1s, 2s, 3});
    std::vector<std::pair<std::uint64_t, int>> handed; // seq, mid
    int mid = 0;
    const auto send = [&](std::uint64_t session) {
        while (d.core.hasOutgoing()) {
            handed.emplace_back(d.core.front().seq, ++mid);
            d.core.sent(session, mid);
        }
    };
    for (int i = 0; i < 5; ++i) {
        d.up = false; // the driver must not take them as sent without a receipt
        d.burst(10, d.t0 + i * 20ms);
        send(1);
    }
    // The window holds three; two wait.
    ASSERT_EQ(handed.size(), 3u);
    EXPECT_EQ(d.core.unconfirmedSamples(), 30u);
    EXPECT_EQ(d.core.backlogSamples(), 20u);
    d.core.acknowledged(1, 1);
    send(1);
    ASSERT_EQ(handed.size(), 4u);
    EXPECT_EQ(handed.back().first, 30u);

    // The broker stalls for 3 s: the unconfirmed stay whatever their age, the never-sent
    // older than the backlog go.
    for (int i = 5; i < 155; ++i) {
        d.burst(10, d.t0 + i * 20ms);
    }
    EXPECT_EQ(d.core.unconfirmedSamples(), 30u);
    const auto dropped = d.core.counters().droppedSamples;
    EXPECT_NEAR(static_cast<double>(dropped), 1000, 20);
    d.core.brokerLost(d.t0 + 3s);
    // A receipt of the old connection arrives late, then the new connection starts with the
    // two still unconfirmed (seq 20 and 30), then the backlog's oldest.
    d.core.acknowledged(1, 2);
    d.core.brokerConnected(d.t0 + 3s, 2);
    EXPECT_TRUE(logs.contains("sending again 20 raw samples and 0 records the broker had not "
                              "confirmed"));
    std::vector<std::uint64_t> order;
    while (d.core.hasOutgoing()) {
        order.push_back(d.core.front().seq);
        d.core.sent(2, ++mid);
    }
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[0], 20u);
    EXPECT_EQ(order[1], 30u);
    EXPECT_EQ(order[2], 40u + dropped);
    // A receipt of the old numbering for a message sent again counts nothing twice.
    d.core.acknowledged(1, 3);
    d.core.acknowledged(2, mid - 2);
    EXPECT_EQ(d.core.counters().publishedSamples, 30u);
    EXPECT_EQ(d.core.counters().droppedSamples, dropped);

    d.core.abandonUnconfirmed();
    const auto& c = d.core.counters();
    EXPECT_EQ(c.publishedSamples + c.droppedSamples, c.samples);
    EXPECT_TRUE(logs.contains("the broker has not confirmed; they are lost"));
}

} // namespace
} // namespace vantrel::mqtt
