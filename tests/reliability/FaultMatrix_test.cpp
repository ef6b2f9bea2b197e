// The relay under the faults of a real desk: the headset unplugged or switched off and back,
// clients that come and go by the hundred, stall or misbehave, signals at awkward moments and
// a device the user may not open. Small counts here; scripts/fault-matrix.sh
// runs the same rows by the hundred and measures them.

#include "support/LoopbackClient.h"
#include "support/RelayMessages.h"
#include "support/TestWorld.h"

#include "relayworld/ProcessSample.h"
#include "relayworld/Wait.h"

#include "platform/PropertyList.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <random>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace relay::e2e {
namespace {

using namespace vantrel::relayworld;
using namespace vantrel::test;
using vantrel::test::TestWorld;
using namespace std::chrono_literals;

// The samples of raw lines, in order.
std::vector<int> samplesOf(const std::string& bytes) {
    std::vector<int> samples;
    for (const auto& m : splitMessages(bytes)) {
        if (auto s = rawSample(m.object)) {
            samples.push_back(*s);
        }
    }
    return samples;
}

// Counting samples missing between neighbours (a wrapped 16-bit count).
std::size_t gaps(const std::vector<int>& samples) {
    std::size_t missing = 0;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        missing += static_cast<std::uint16_t>(samples[i] - samples[i - 1] - 1);
    }
    return missing;
}

bool hasSamples(const std::string& bytes, std::size_t n) {
    return samplesOf(bytes).size() >= n;
}

// Where the first record telling of a loss stands in `bytes` from `from` on: the link-lost
// record, or the next opening's no-contact record. The link-lost record is written only while
// the failed status is still the current one when the status item takes it; the relay's
// retry may already have published "connecting" (or, for a switched-off headset whose port
// opens again at once, "connected"), and then clients hear of the loss through the opening.
std::size_t lossReportAt(const std::string& bytes, std::size_t from = 0) {
    return std::min(bytes.find(kLinkLostRecord, from), bytes.find(kNoContactRecord, from));
}

// The relay has handled one more loss: its port was closed once more than `before` times.
bool portClosedAgain(ChildProcess& relay, std::size_t before) {
    return waitUntil([&] { return relay.stderrCount(" was closed") > before; }, 6s);
}

// The headset goes (unplugged: the node and pty vanish; switched off: the node stays and
// nothing comes) and comes back, three times, while two raw clients wait. Each time both hear
// of the loss before samples come again, nothing decoded before it is dropped, and the
// relay's descriptors and threads stay level.
class HeadsetAway : public testing::TestWithParam<int> {};

TEST_P(HeadsetAway, EveryLossIsReportedAndEveryReturnResumesWithoutLeaks) {
    const int toggle = GetParam();
    TestWorld world;
    auto [sim, relay, port] = world.start({"--counting"});
    LoopbackClient a(port);
    LoopbackClient b(port);
    ASSERT_TRUE(a.configure(true));
    ASSERT_TRUE(b.configure(true));

    std::optional<ProcessSample> afterFirst;
    for (int cycle = 0; cycle < 3; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle + 1));
        // A steady stream first: the relay tells a switched-off headset from a pause only
        // after it has been streaming for a moment.
        for (LoopbackClient* c : {&a, &b}) {
            ASSERT_TRUE(c->readUntil([](const std::string& s) { return hasSamples(s, 256); }, 10s))
                << relay.stderrText();
        }
        if (cycle == 1) {
            // Streaming again after the first return: the state every later return must match.
            afterFirst = sampleProcess(relay.pid());
        }
        a.clear();
        b.clear();
        const auto closed = relay.stderrCount(" was closed");
        sim.signal(toggle);
        ASSERT_TRUE(portClosedAgain(relay, closed)) << relay.stderrText();
        std::this_thread::sleep_for(300ms);
        sim.signal(toggle);
        for (LoopbackClient* c : {&a, &b}) {
            ASSERT_TRUE(c->readUntil(
                [](const std::string& s) {
                    const auto told = lossReportAt(s);
                    return told != std::string::npos && hasSamples(s.substr(told), 256);
                },
                10s))
                << relay.stderrText();
            // Nothing of the stretch before the loss was dropped on the way.
            EXPECT_EQ(gaps(samplesOf(c->received().substr(0, lossReportAt(c->received())))), 0u);
        }
    }
    for (LoopbackClient* c : {&a, &b}) {
        EXPECT_FALSE(c->closedByPeer());
    }
    const auto last = sampleProcess(relay.pid());
    EXPECT_LE(last.descriptors, afterFirst->descriptors);
    EXPECT_LE(last.threads, afterFirst->threads);
}

INSTANTIATE_TEST_SUITE_P(Faults, HeadsetAway, testing::Values(SIGUSR2, SIGUSR1),
                         [](const testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGUSR2 ? "Unplugged"
                                                                      : "SwitchedOff");
                         });

// Samples the relay decoded before the headset went belong before the link-lost record; held
// back until the next opening they would reach the client after its no-contact record, as if
// the new connection had sent them. A long dispatch interval makes sure some are waiting.
TEST(HeadsetAwayOrder, SamplesDecodedBeforeALossNeverFollowTheNextOpening) {
    TestWorld world;
    auto [sim, relay, port] = world.start({"--counting"}, {"--dispatch-interval", "1"});
    LoopbackClient raw(port);
    ASSERT_TRUE(raw.configure(true));
    ASSERT_TRUE(raw.readUntil([](const std::string& s) { return hasSamples(s, 256); }, 10s));
    std::this_thread::sleep_for(500ms);
    const auto unplugged = raw.received().size();
    const auto closed = relay.stderrCount(" was closed");
    sim.signal(SIGUSR2);
    ASSERT_TRUE(portClosedAgain(relay, closed)) << relay.stderrText();
    std::this_thread::sleep_for(300ms);
    sim.signal(SIGUSR2);
    // The next opening: its no-contact record, then at least two batches of samples.
    ASSERT_TRUE(raw.readUntil(
        [unplugged](const std::string& s) {
            const auto opened = s.find(kNoContactRecord, unplugged);
            return opened != std::string::npos && hasSamples(s.substr(opened), 1024);
        },
        12s))
        << relay.stderrText();
    const std::string& all = raw.received();
    const auto before = samplesOf(all.substr(0, lossReportAt(all, unplugged)));
    const auto after = samplesOf(all.substr(all.find(kNoContactRecord, unplugged)));
    ASSERT_FALSE(before.empty());
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(gaps(after), 0u) << "the stretch after the new opening starts with " << after.front()
                               << " though the last before the loss was " << before.back();
    // The headset was away for at least 300 ms, so the first new sample is well past the last.
    EXPECT_GT(static_cast<std::uint16_t>(after.front() - before.back()), 150u);
}

TEST(ClientChurn, EveryDepartureIsAccountedAndDescriptorsReturn) {
    TestWorld world;
    // Named without a structured binding: the lambdas below take the relay.
    // Verbose: the departures are counted by their trace lines.
    const auto port = world.start({"--counting"}, {"--verbose"}).port;
    ChildProcess& relay = *world.relay();
    const auto before = sampleProcess(relay.pid());
    constexpr int kCycles = 60;
    for (int i = 0; i < kCycles; ++i) {
        LoopbackClient c(port);
        ASSERT_TRUE(c.configure(i % 2 == 0));
        if (i % 2 == 0) {
            // Half of them stay until their samples come: surely taken in as clients.
            EXPECT_TRUE(c.readUntil([](const std::string& s) { return !s.empty(); }, 5s));
        }
    }
    auto departures = [&] {
        const std::string log = relay.stderrText();
        return countOf(log, "---->clientClosed") + countOf(log, "---->finalConnectionClosed");
    };
    // Each acceptance is logged by a pool task of its own, which on a slow, instrumented build
    // may still be waiting behind a connection attempt when the departures are all in. A
    // client gone before the relay took its connection has no owner to ask about: refused.
    auto accepted = [&] { return countOf(relay.stderrText(), "Accepted client"); };
    auto arrived = [&] { return accepted() + countOf(relay.stderrText(), "Refused client"); };
    EXPECT_TRUE(waitUntil([&] { return arrived() >= kCycles; }, 20s)) << arrived();
    EXPECT_TRUE(waitUntil([&] { return departures() >= accepted(); }, 20s)) << departures();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(arrived(), static_cast<std::size_t>(kCycles));
    EXPECT_EQ(departures(), accepted());
    EXPECT_GE(accepted(), static_cast<std::size_t>(kCycles / 2));
    // The last departure releases the headset, so the relay is back to its idle descriptors.
    EXPECT_TRUE(
        waitUntil([&] { return sampleProcess(relay.pid()).descriptors <= before.descriptors; }, 5s))
        << sampleProcess(relay.pid()).descriptors << " descriptors, " << before.descriptors
        << " before";
    // And it still serves.
    LoopbackClient late(port);
    ASSERT_TRUE(late.configure(true));
    EXPECT_TRUE(late.readUntil([](const std::string& s) { return hasSamples(s, 100); }, 8s));
}

TEST(StalledClients, ReadersLoseNothingWhileOthersNeverRead) {
    TestWorld world;
    // Verbose: each configuration the relay takes in is traced.
    auto [sim, relay, port] =
        world.start({"--counting"}, {"--max-queued-output", "4096", "--verbose"});
    LoopbackClient reader(port);
    ASSERT_TRUE(reader.configure(true));
    ASSERT_TRUE(reader.readUntil([](const std::string& s) { return hasSamples(s, 100); }, 8s));
    constexpr std::size_t kStalled = 20;
    std::vector<std::unique_ptr<LoopbackClient>> stalled;
    for (std::size_t i = 0; i < kStalled; ++i) {
        stalled.push_back(std::make_unique<LoopbackClient>(port));
        ASSERT_TRUE(stalled.back()->configure(true));
    }
    // The stretch counted starts once the relay serves every stalled client.
    auto& served = relay; // a lambda may not name a structured binding in clang 14
    ASSERT_TRUE(
        waitUntil([&] { return served.stderrCount("rawEnabled:Yes") >= kStalled + 1; }, 20s))
        << relay.stderrText().substr(0, 4000);
    reader.clear();
    EXPECT_TRUE(reader.readUntil([](const std::string& s) { return hasSamples(s, 2 * 512); }, 30s))
        << samplesOf(reader.received()).size() << " samples";
    const auto samples = samplesOf(reader.received());
    EXPECT_EQ(gaps(samples), 0u);
    EXPECT_FALSE(reader.closedByPeer());
    EXPECT_TRUE(relay.running());
}

TEST(HostileClients, GoodClientsAreServedThroughGarbageHugeLinesHalfClosedAndCrowds) {
    TestWorld world;
    auto [sim, relay, port] = world.start({"--counting"});
    LoopbackClient good(port);
    ASSERT_TRUE(good.configure(true));
    ASSERT_TRUE(good.readUntil([](const std::string& s) { return hasSamples(s, 100); }, 8s));
    good.clear();

    std::mt19937 rng(3);
    std::string garbage(256 * 1024, '\0');
    for (auto& ch : garbage) {
        ch = static_cast<char>(rng());
    }
    LoopbackClient random(port);
    random.send(garbage);
    LoopbackClient invalid(port);
    invalid.send("{\"enableRawOutput\":\xc3\x28,\"format\":\"Json\"}\xff\r\n");
    // Half-closed: configured, then the client's sending side shut; it never reads again.
    LoopbackClient halfClosed(port);
    ASSERT_TRUE(halfClosed.configure(true));
    ::shutdown(halfClosed.fd(), SHUT_WR);
    LoopbackClient huge(port);
    huge.configure(true);
    // 10 MB without a line end; the relay closes the connection at its line limit, so the send
    // ends early with an error instead of blocking.
    std::thread hugeSender([&huge] { huge.send(std::string(10 * 1024 * 1024, 'x')); });
    LoopbackOptions atOnce;
    atOnce.nonBlocking = true;
    std::vector<vantrel::UniqueFd> crowd;
    for (int i = 0; i < 300; ++i) {
        if (auto fd = connectLoopback(port, atOnce)) {
            crowd.push_back(std::move(fd));
        }
    }
    good.readFor(1500ms);
    crowd.clear();
    hugeSender.join();
    huge.readFor(1s);
    EXPECT_TRUE(huge.closedByPeer()) << "a 10 MB line kept its connection";
    good.readFor(1500ms);

    const auto samples = samplesOf(good.received());
    EXPECT_GE(samples.size(), 2u * 512u) << relay.stderrText().substr(0, 2000);
    EXPECT_EQ(gaps(samples), 0u);
    EXPECT_FALSE(good.closedByPeer());
    EXPECT_TRUE(relay.running());
    LoopbackClient late(port);
    ASSERT_TRUE(late.configure(true));
    EXPECT_TRUE(late.readUntil([](const std::string& s) { return hasSamples(s, 100); }, 5s));
}

TEST(Signals, TerminationWhileRecordingKeepsEveryRowDecodedBeforeIt) {
    TestWorld world;
    auto [sim, relay, port] = world.start({"--counting"}, {"--enable-logging", "yes"});
    LoopbackClient raw(port);
    ASSERT_TRUE(raw.configure(true));
    ASSERT_TRUE(raw.readUntil([](const std::string& s) { return hasSamples(s, 1000); }, 8s));
    relay.signal(SIGTERM);
    ASSERT_EQ(relay.waitExit(5s), std::optional<int>(0)) << relay.stderrText();
    raw.readFor(500ms);
    const auto received = samplesOf(raw.received());

    std::ifstream csv(world.documents() / "lumoview.log.csv");
    std::vector<int> rows;
    for (std::string line; std::getline(csv, line);) {
        const auto at = line.find(", [RAW], ");
        if (at != std::string::npos) {
            rows.push_back(std::atoi(line.c_str() + at + 9));
        }
    }
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(gaps(rows), 0u) << "rows missing inside the recording";
    // Every sample a client got was decoded before the signal, so its row is in the file.
    const auto first = std::find(rows.begin(), rows.end(), received.front());
    ASSERT_NE(first, rows.end());
    const auto offset = static_cast<std::size_t>(first - rows.begin());
    ASSERT_GE(rows.size() - offset, received.size());
    EXPECT_TRUE(std::equal(received.begin(), received.end(), rows.begin() + offset));
}

TEST(Signals, KillDuringASettingsRewriteLeavesTheOldOrTheNewFiles) {
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> delayMs(0, 60);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TestWorld world;
        world.writeCustomer(false, false);
        const bool to = round % 2 == 0;
        auto relay = world.launchRelay(
            {"--auto-start", to ? "yes" : "no", "--enable-logging", to ? "yes" : "no"});
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(rng)));
        relay->signal(SIGKILL);
        relay->waitExit(5s);
        for (const char* file : {"Customer.plist", "defaults.plist"}) {
            const auto path = world.settingsDir() / file;
            if (!std::filesystem::exists(path)) {
                continue; // not written yet: the old state
            }
            const auto read = vantrel::readPropertyListFile(path);
            EXPECT_TRUE(read.dictionary.has_value()) << file << " torn: " << read.error.message();
        }
        const auto autoStart = world.customerBool("autoStart");
        ASSERT_TRUE(autoStart.has_value()) << "the Customer property list lost its switch";
    }
}

} // namespace
} // namespace relay::e2e
