// The bridge between real parts: the virtual headset, the relay, a mosquitto broker of the
// test's own on a free loopback port, and a subscriber on libmosquitto.

#include "relayworld/TempDir.h"
#include "support/Mosquitto.h"
#include "support/TestWorld.h"

#include "relayworld/Wait.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::mqtt {
namespace {

using namespace std::chrono_literals;
using relayworld::ChildProcess;
using relayworld::findOnPath;
using relayworld::waitUntil;
using test::MosquittoBroker;
using test::mosquittoProgram;
using test::MqttMessage;
using test::MqttSubscriber;
using test::TestWorld;
using vantrel::relayworld::writeText;

constexpr const char* kTopic = "test/bench-1";

// A subscriber to everything under kTopic.
class Subscriber : public MqttSubscriber {
public:
    explicit Subscriber(const MosquittoBroker& broker, Setup setup = {})
        : MqttSubscriber(broker.port(), std::string(kTopic) + "/#", std::move(setup)) {}

    // The payloads of one subtopic, in order.
    std::vector<std::string> on(const std::string& sub) const {
        return payloadsOf(std::string(kTopic) + "/" + sub);
    }
    // Waits until the status topic's last payload is `status`.
    bool waitForStatus(const std::string& status, std::chrono::milliseconds timeout) const {
        return waitForLast(std::string(kTopic) + "/status", status, timeout);
    }
};

// One raw message of the bridge, read back.
struct RawMessage {
    std::uint64_t seq;
    std::uint64_t dropped;
    std::vector<int> samples;
};

std::vector<RawMessage> rawMessages(const std::vector<std::string>& texts) {
    std::vector<RawMessage> out;
    for (const auto& text : texts) {
        auto json = nlohmann::json::parse(text, nullptr, false);
        EXPECT_TRUE(json.is_object()) << text;
        if (!json.is_object()) {
            continue;
        }
        EXPECT_TRUE(json["time"].is_number_integer()) << text;
        out.push_back({json["seq"].get<std::uint64_t>(), json["dropped"].get<std::uint64_t>(),
                       json["rawEeg"].get<std::vector<int>>()});
    }
    return out;
}

std::size_t sampleCount(const std::vector<RawMessage>& messages) {
    std::size_t n = 0;
    for (const auto& m : messages) {
        n += m.samples.size();
    }
    return n;
}

// Samples lost between the messages (by their numbers, from `first` on when given); every
// counting sample follows the one before it by 1, wrapped to 16 bits. A message may come again
// after a reconnect (the broker had it before its receipt was lost): the same number with the
// same samples. Any other message with a number below the highest so far is out of order.
std::uint64_t expectInOrder(const std::vector<RawMessage>& messages,
                            std::optional<std::uint64_t> first = std::nullopt) {
    std::map<std::uint64_t, const RawMessage*> distinct;
    std::uint64_t highest = 0;
    for (const auto& m : messages) {
        const auto [it, fresh] = distinct.emplace(m.seq, &m);
        if (!fresh) {
            EXPECT_EQ(it->second->samples, m.samples) << "message " << m.seq << " changed";
        } else {
            EXPECT_TRUE(distinct.size() == 1 || m.seq > highest) << "out of order at " << m.seq;
        }
        highest = std::max(highest, m.seq);
    }
    std::uint64_t lost = 0;
    std::optional<std::uint64_t> nextSeq = first;
    std::optional<int> previous;
    for (const auto& [seq, m] : distinct) {
        if (nextSeq) {
            EXPECT_GE(seq, *nextSeq) << "messages overlap";
            lost += seq - *nextSeq;
            if (seq != *nextSeq) {
                previous.reset();
            }
        }
        for (int sample : m->samples) {
            if (previous) {
                EXPECT_EQ(static_cast<std::int16_t>(sample),
                          static_cast<std::int16_t>(*previous + 1))
                    << "at message " << seq;
            }
            previous = sample;
        }
        nextSeq = seq + m->samples.size();
    }
    return lost;
}

std::unique_ptr<ChildProcess> startBridge(TestWorld& world, const MosquittoBroker& broker,
                                          std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--relay",  "127.0.0.1:" + std::to_string(world.port()),
                                     "--broker", broker.url(),
                                     "--topic",  kTopic};
    args.insert(args.end(), extra.begin(), extra.end());
    return world.launch(world.program("vantrel-mqtt"), args);
}

class BridgeTest : public testing::Test {
protected:
    void SetUp() override {
        if (mosquittoProgram().empty()) {
            GTEST_SKIP() << "mosquitto is not installed (scripts/setup.sh installs it)";
        }
    }
};

// Every raw sample of five seconds arrives once and in order; the status is retained, and
// a stop publishes "offline" and ends with status 0.
TEST_F(BridgeTest, EveryRawSampleArrivesInOrderAndAStopSaysOffline) {
    TestWorld world;
    world.start({"--counting"});
    MosquittoBroker broker(world, {});
    Subscriber subscriber(broker);
    auto bridge = startBridge(world, broker);

    ASSERT_TRUE(subscriber.waitForStatus("online", 20s)) << bridge->stderrText();
    const auto first = subscriber.on("raw").size();
    std::this_thread::sleep_for(5s);
    auto raw = rawMessages(subscriber.on("raw"));
    raw.erase(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(first));
    EXPECT_EQ(expectInOrder(raw), 0u);
    EXPECT_GE(sampleCount(raw), 5u * 512 * 9 / 10);
    // About fifty messages a second, as the relay writes its batches.
    EXPECT_GE(raw.size(), 5u * 40);
    EXPECT_LE(raw.size(), 5u * 60);
    EXPECT_EQ(raw.back().dropped, 0u);
    const auto data = subscriber.on("data");
    ASSERT_GE(data.size(), 4u);
    for (const auto& text : data) {
        auto json = nlohmann::json::parse(text, nullptr, false);
        EXPECT_TRUE(json.contains("eegPower") && json.contains("poorSignalLevel")) << text;
    }

    // A subscriber that comes later learns the status at once.
    Subscriber late(broker);
    ASSERT_TRUE(late.waitForStatus("online", 10s));
    EXPECT_TRUE(late.received().front().retained);

    bridge->signal(SIGTERM);
    EXPECT_EQ(bridge->waitExit(20s), std::optional<int>(0)) << bridge->stderrText();
    EXPECT_TRUE(subscriber.waitForStatus("offline", 10s));
    Subscriber after(broker);
    EXPECT_TRUE(after.waitForStatus("offline", 10s));
}

// The status follows the headset unplugged and back, the relay stopped and started again, and
// the bridge's own death (the broker's will).
TEST_F(BridgeTest, StatusFollowsTheHeadsetTheRelayAndTheBridge) {
    TestWorld world;
    auto [sim, relay, port] = world.start({"--counting"});
    MosquittoBroker broker(world, {});
    Subscriber subscriber(broker);
    auto bridge = startBridge(world, broker);
    ASSERT_TRUE(subscriber.waitForStatus("online", 20s)) << bridge->stderrText();

    sim.signal(SIGUSR2); // unplugged
    EXPECT_TRUE(subscriber.waitForStatus("no-headset", 10s)) << bridge->stderrText();
    sim.signal(SIGUSR2); // back: the relay finds it on its next try
    EXPECT_TRUE(subscriber.waitForStatus("online", 20s)) << bridge->stderrText();

    relay.signal(SIGTERM);
    ASSERT_TRUE(relay.waitExit(20s));
    EXPECT_TRUE(subscriber.waitForStatus("no-relay", 10s)) << bridge->stderrText();
    auto again = world.launchRelay({"--port", std::to_string(port)});
    ASSERT_EQ(TestWorld::waitForPort(*again), port) << again->stderrText();
    EXPECT_TRUE(subscriber.waitForStatus("online", 30s)) << bridge->stderrText();
    EXPECT_TRUE(bridge->running());

    bridge->signal(SIGKILL);
    EXPECT_TRUE(subscriber.waitForStatus("offline", 20s)) << broker.log();
}

// The broker dies mid-stream for longer than the backlog: the bridge retries, comes back, sends
// what the broker had not confirmed and what its one second of backlog kept, and the numbers
// show the samples it dropped, which it counts in its messages and says in its log.
TEST_F(BridgeTest, BrokerKilledAndRestartedLosesOnlyWhatTheBacklogCouldNotKeep) {
    TestWorld world;
    world.start({"--counting"});
    MosquittoBroker broker(world, {});
    auto before = std::make_unique<Subscriber>(broker);
    auto bridge = startBridge(world, broker, {"--backlog-s", "1"});
    ASSERT_TRUE(before->waitForStatus("online", 20s)) << bridge->stderrText();
    std::this_thread::sleep_for(1s);

    broker.kill();
    const auto lastBefore = rawMessages(before->on("raw"));
    before.reset();
    // Back after the bridge's second failed attempt: its next one is at least 1.6 s away,
    // time enough for the new subscriber to be there first.
    ASSERT_TRUE(waitUntil([&] { return bridge->stderrCount("trying again in") >= 2; }, 20s))
        << bridge->stderrText();
    broker.start();
    Subscriber after(broker);
    ASSERT_TRUE(after.waitFor([](const auto& r) { return r.size() > 100; }, 30s))
        << bridge->stderrText();
    std::this_thread::sleep_for(500ms);

    const auto firstAfter = rawMessages(after.on("raw"));
    ASSERT_FALSE(lastBefore.empty());
    ASSERT_FALSE(firstAfter.empty());
    const std::uint64_t dropped = firstAfter.back().dropped;
    // What the broker had not confirmed when it died comes first, then the backlog: the only
    // gap between them is what the bridge dropped.
    const std::uint64_t gapAfter = expectInOrder(firstAfter);
    EXPECT_TRUE(gapAfter == 0 || gapAfter == dropped) << gapAfter << " of " << dropped;
    // Both subscribers together: what the first had, then what was sent again after the
    // restart (some of it the first had already) and the rest.
    auto both = lastBefore;
    both.insert(both.end(), firstAfter.begin(), firstAfter.end());
    const std::uint64_t missing = expectInOrder(both);
    // The outage lasted more than two seconds: more than the second of backlog was dropped.
    EXPECT_GT(dropped, 512u);
    EXPECT_GE(missing, dropped);
    EXPECT_LE(missing, dropped + 600) << "more lost on the way than the last moments";
    EXPECT_EQ(firstAfter.front().dropped, dropped) << "nothing dropped once the broker was back";
    const std::string log = bridge->stderrText();
    EXPECT_NE(log.find("the backlog of 1 s is full, dropping the oldest readings"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("while the broker was away " + std::to_string(dropped) + " raw samples"),
              std::string::npos)
        << log;
    EXPECT_EQ(bridge->stderrCount("connected to the broker"), 2u);
}

// The broker stops (SIGSTOP: a broker or a path that hangs without a reset) for longer than the
// bridge's backlog of 2 s: the bridge notices within its keep-alive of 1 s, keeps what the broker
// has not confirmed, tries again, and once the broker runs again sends what it kept in order.
// The numbers show exactly the samples its drop count and its log give, and no others.
TEST_F(BridgeTest, BrokerStalledLongerThanTheBacklogLosesExactlyWhatItCounts) {
    TestWorld world;
    world.start({"--counting"});
    MosquittoBroker broker(world, {});
    Subscriber subscriber(broker);
    auto bridge = startBridge(world, broker, {"--backlog-s", "2", "--keepalive-s", "1"});
    const auto rawCount = [&](std::size_t n) {
        return [&subscriber, n](const auto&) { return subscriber.on("raw").size() >= n; };
    };
    ASSERT_TRUE(subscriber.waitFor(rawCount(50), 20s)) << bridge->stderrText();

    broker.stall();
    EXPECT_TRUE(waitUntil(
        [&] { return bridge->stderrCount("no receipt for a message within 1 s") >= 1; }, 20s))
        << bridge->stderrText();
    EXPECT_TRUE(
        waitUntil([&] { return bridge->stderrCount("the backlog of 2 s is full") >= 1; }, 20s))
        << bridge->stderrText();
    // Stalled on past a connection attempt that got no answer: seconds beyond the backlog.
    EXPECT_TRUE(waitUntil(
        [&] { return bridge->stderrCount("no answer to the connection request") >= 1; }, 30s))
        << bridge->stderrText();
    broker.resume();

    ASSERT_TRUE(
        waitUntil([&] { return bridge->stderrCount("while the broker was away") >= 1; }, 30s))
        << bridge->stderrText();
    const std::string log = bridge->stderrText();
    const auto said = log.find("while the broker was away");
    const auto inAll = log.find(" samples in all)", said);
    const auto open = log.rfind('(', inAll);
    ASSERT_NE(inAll, std::string::npos) << log;
    const std::uint64_t counted = std::stoull(log.substr(open + 1, inAll - open - 1));
    EXPECT_GT(counted, 512u) << log;
    // What was kept, and a second more, has come.
    ASSERT_TRUE(subscriber.waitFor(
        [&](const auto&) {
            const auto raw = rawMessages(subscriber.on("raw"));
            return std::count_if(raw.begin(), raw.end(),
                                 [&](const RawMessage& m) { return m.dropped == counted; }) > 150;
        },
        30s))
        << bridge->stderrText();
    const auto raw = rawMessages(subscriber.on("raw"));
    EXPECT_EQ(expectInOrder(raw, 0), counted);
    EXPECT_EQ(raw.back().dropped, counted);
    EXPECT_TRUE(bridge->running());
}

// Signals a daemon may be sent: SIGUSR1 logs what the bridge has done, SIGUSR2 and SIGALRM
// change nothing, SIGHUP ends it as SIGTERM does, with "offline" and status 0.
TEST_F(BridgeTest, SignalsOfADaemonLeaveItRunningOrEndItCleanly) {
    TestWorld world;
    world.start({"--counting"});
    MosquittoBroker broker(world, {});
    Subscriber subscriber(broker);
    auto bridge = startBridge(world, broker);
    ASSERT_TRUE(subscriber.waitForStatus("online", 20s)) << bridge->stderrText();
    for (int signal : {SIGUSR2, SIGALRM, SIGUSR1}) {
        bridge->signal(signal);
    }
    ASSERT_TRUE(waitUntil([&] { return bridge->stderrCount("; published ") >= 1; }, 10s))
        << bridge->stderrText();
    EXPECT_TRUE(bridge->running());
    const std::string log = bridge->stderrText();
    for (const char* part : {"relay 127.0.0.1:", ": connected; broker connected (1 connection)",
                             "; status online; read ", "; dropped 0 raw samples and 0 records"}) {
        EXPECT_NE(log.find(part), std::string::npos) << part << "\n" << log;
    }
    const auto before = subscriber.on("raw").size();
    EXPECT_TRUE(subscriber.waitFor(
        [&](const auto&) { return subscriber.on("raw").size() > before + 20; }, 10s))
        << "still publishing";

    bridge->signal(SIGHUP);
    EXPECT_EQ(bridge->waitExit(20s), std::optional<int>(0)) << bridge->stderrText();
    EXPECT_TRUE(subscriber.waitForStatus("offline", 10s));
}

// Credentials: the right ones connect; wrong ones are refused with the reason, again and
// again; a file others may read is refused before anything starts.
TEST_F(BridgeTest, CredentialsAreCheckedByTheBrokerAndTheFileByTheBridge) {
    TestWorld world;
    world.start({"--counting"});
    const std::pair<std::string, std::string> user{"lab", "right horse"};
    MosquittoBroker broker(world, {.user = user});

    struct Case {
        const char* name;
        std::string text;
        mode_t mode;
        std::string expect;
    };
    const std::vector<Case> cases = {
        {"right", "username=lab\npassword=right horse\n", 0600, "connected to the broker"},
        {"wrong", "username=lab\npassword=wrong horse\n", 0600, ""},
        {"readable by others", "username=lab\npassword=right horse\n", 0644, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = world.root() / (std::string("credentials-") + c.name);
        writeText(file, c.text);
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        auto bridge = startBridge(world, broker, {"--credentials", file.string()});
        if (std::string(c.name) == "right") {
            MqttSubscriber::Setup login;
            login.user = user;
            Subscriber subscriber(broker, login);
            EXPECT_TRUE(subscriber.waitForStatus("online", 20s)) << bridge->stderrText();
        } else if (std::string(c.name) == "wrong") {
            EXPECT_TRUE(waitUntil(
                [&] { return bridge->stderrCount("(check the --credentials file)") >= 2; }, 20s))
                << bridge->stderrText();
            EXPECT_NE(bridge->stderrText().find("refused the connection: Connection Refused: "),
                      std::string::npos);
            EXPECT_TRUE(bridge->running());
            EXPECT_EQ(bridge->stderrText().find("wrong horse"), std::string::npos);
        } else {
            EXPECT_EQ(bridge->waitExit(10s), std::optional<int>(2));
            EXPECT_NE(bridge->stderrText().find("others than its owner may read or change it "
                                                "(mode 0644); chmod 600"),
                      std::string::npos)
                << bridge->stderrText();
        }
    }
}

// TLS with a certificate made here: trusted through --cafile the readings flow; with only the
// system's authorities the bridge says why it cannot connect and keeps trying.
TEST_F(BridgeTest, TlsWithTheBrokersOwnCertificate) {
    if (findOnPath("openssl").empty()) {
        GTEST_SKIP() << "openssl is not installed";
    }
    TestWorld world;
    world.start({"--counting"});
    MosquittoBroker::Setup tls;
    tls.tls = true;
    MosquittoBroker broker(world, tls);

    auto pinned = startBridge(world, broker, {"--cafile", broker.certificate().string()});
    MqttSubscriber::Setup trusting;
    trusting.cafile = broker.certificate();
    Subscriber subscriber(broker, trusting);
    ASSERT_TRUE(subscriber.waitForStatus("online", 20s)) << pinned->stderrText();
    ASSERT_TRUE(subscriber.waitFor(
        [](const auto& r) {
            return std::count_if(r.begin(), r.end(), [](const MqttMessage& m) {
                       return m.topic == std::string(kTopic) + "/raw";
                   }) > 20;
        },
        10s));
    EXPECT_EQ(expectInOrder(rawMessages(subscriber.on("raw"))), 0u);

    auto untrusted = startBridge(world, broker, {"--client-id", "untrusted"});
    EXPECT_TRUE(waitUntil([&] { return untrusted->stderrCount("TLS failed") >= 2; }, 20s))
        << untrusted->stderrText();
    EXPECT_NE(untrusted->stderrText().find("certificate verify failed"), std::string::npos)
        << untrusted->stderrText();
    EXPECT_TRUE(untrusted->running());
}

} // namespace
} // namespace vantrel::mqtt
