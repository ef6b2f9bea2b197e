// The relay under the faults of a real desk: the headset unplugged or switched off and back,
// clients that come and go by the hundred, stall or misbehave, signals at awkward moments, a
// taken port and a device the user may not open. Small counts here; scripts/fault-matrix.sh
// runs the same rows by the hundred and measures them.

#include "e2e/E2eHarness.h"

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

// Descriptors and threads of a running process, from /proc.
struct Footprint {
    long descriptors = 0;
    long threads = 0;
};

Footprint footprint(pid_t pid) {
    Footprint f;
    const std::filesystem::path proc = "/proc/" + std::to_string(pid);
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(proc / "fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        ++f.descriptors;
    }
    std::ifstream status(proc / "status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) == 0) {
            f.threads = std::strtol(line.c_str() + 8, nullptr, 10);
        }
    }
    return f;
}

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

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

bool hasSamples(const std::string& bytes, std::size_t n) {
    return samplesOf(bytes).size() >= n;
}

// Waits until `done` holds, checking every 20 ms; false at the timeout.
template <class Pred> bool eventually(Pred done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The headset goes (unplugged: the node and pty vanish; switched off: the node stays and
// nothing comes) and comes back, three times, while two raw clients wait. Each time both see
// the link-lost record and then samples again; the relay's descriptors and threads stay level.
class HeadsetAway : public testing::TestWithParam<int> {};

TEST_P(HeadsetAway, EveryLossIsReportedAndEveryReturnResumesWithoutLeaks) {
    const int toggle = GetParam();
    RelayWorld world;
    auto sim = world.startSim({"--counting"});
    auto relay = world.startRelay();
    const auto port = RelayWorld::waitForPort(*relay);
    ASSERT_NE(port, 0) << relay->stderrText();
    Client a(port);
    Client b(port);
    ASSERT_TRUE(a.configure(true));
    ASSERT_TRUE(b.configure(true));

    std::optional<Footprint> afterFirst;
    for (int cycle = 0; cycle < 3; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle + 1));
        // A steady stream first: the relay tells a switched-off headset from a pause only
        // after it has been streaming for a moment.
        for (Client* c : {&a, &b}) {
            ASSERT_TRUE(c->readUntil([](const std::string& s) { return hasSamples(s, 256); }, 10s))
                << relay->stderrText();
        }
        if (cycle == 1) {
            // Streaming again after the first return: the state every later return must match.
            afterFirst = footprint(relay->pid());
        }
        a.clear();
        b.clear();
        sim->signal(toggle);
        for (Client* c : {&a, &b}) {
            ASSERT_TRUE(c->readUntil(
                [](const std::string& s) { return s.find(kLinkLostRecord) != std::string::npos; },
                6s))
                << relay->stderrText();
        }
        // Nothing in the link-lost's stretch was dropped on the way.
        EXPECT_EQ(gaps(samplesOf(a.received().substr(0, a.received().find(kLinkLostRecord)))), 0u);
        std::this_thread::sleep_for(300ms);
        sim->signal(toggle);
        a.clear();
        b.clear();
    }
    for (Client* c : {&a, &b}) {
        ASSERT_TRUE(c->readUntil([](const std::string& s) { return hasSamples(s, 256); }, 10s));
        EXPECT_FALSE(c->closedByPeer());
    }
    const auto last = footprint(relay->pid());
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
    RelayWorld world;
    auto sim = world.startSim({"--counting"});
    auto relay = world.startRelay({"--dispatch-interval", "1"});
    const auto port = RelayWorld::waitForPort(*relay);
    ASSERT_NE(port, 0) << relay->stderrText();
    Client raw(port);
    ASSERT_TRUE(raw.configure(true));
    ASSERT_TRUE(raw.readUntil([](const std::string& s) { return hasSamples(s, 256); }, 10s));
    std::this_thread::sleep_for(500ms);
    sim->signal(SIGUSR2);
    ASSERT_TRUE(raw.readUntil(
        [](const std::string& s) { return s.find(kLinkLostRecord) != std::string::npos; }, 6s))
        << relay->stderrText();
    std::this_thread::sleep_for(300ms);
    sim->signal(SIGUSR2);
    // The next opening: its no-contact record, then at least two batches of samples.
    ASSERT_TRUE(raw.readUntil(
        [](const std::string& s) {
            const auto lost = s.find(kLinkLostRecord);
            const auto opened = s.find(kNoContactRecord, lost);
            return opened != std::string::npos && hasSamples(s.substr(opened), 1024);
        },
        12s))
        << relay->stderrText();
    const std::string& all = raw.received();
    const auto lost = all.find(kLinkLostRecord);
    const auto before = samplesOf(all.substr(0, lost));
    const auto after = samplesOf(all.substr(all.find(kNoContactRecord, lost)));
    ASSERT_FALSE(before.empty());
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(gaps(after), 0u) << "the stretch after the new opening starts with " << after.front()
                               << " though the last before the loss was " << before.back();
    // The headset was away for at least 300 ms, so the first new sample is well past the last.
    EXPECT_GT(static_cast<std::uint16_t>(after.front() - before.back()), 150u);
}

TEST(ClientChurn, EveryDepartureIsAccountedAndDescriptorsReturn) {
    RelayWorld world;
    auto sim = world.startSim({"--counting"});
    auto relay = world.startRelay();
    const auto port = RelayWorld::waitForPort(*relay);
    ASSERT_NE(port, 0) << relay->stderrText();
    const auto before = footprint(relay->pid());
    constexpr int kCycles = 60;
    for (int i = 0; i < kCycles; ++i) {
        Client c(port);
        ASSERT_TRUE(c.configure(i % 2 == 0));
    }
    auto departures = [&] {
        const std::string log = relay->stderrText();
        return count(log, "---->clientClosed") + count(log, "---->finalConnectionClosed");
    };
    EXPECT_TRUE(eventually([&] { return departures() >= kCycles; }, 20s)) << departures();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(departures(), static_cast<std::size_t>(kCycles));
    // Each acceptance is logged by a pool task of its own, which on a slow, instrumented build
    // may still be waiting behind a connection attempt when the departures are all in.
    auto accepted = [&] { return count(relay->stderrText(), "Accepted client"); };
    EXPECT_TRUE(eventually([&] { return accepted() >= kCycles; }, 20s)) << accepted();
    EXPECT_EQ(accepted(), static_cast<std::size_t>(kCycles));
    // The last departure releases the headset, so the relay is back to its idle descriptors.
    EXPECT_TRUE(
        eventually([&] { return footprint(relay->pid()).descriptors <= before.descriptors; }, 5s))
        << footprint(relay->pid()).descriptors << " descriptors, " << before.descriptors
        << " before";
    // And it still serves.
    Client late(port);
    ASSERT_TRUE(late.configure(true));
    EXPECT_TRUE(late.readUntil([](const std::string& s) { return hasSamples(s, 100); }, 8s));
}

TEST(StalledClients, ReadersLoseNothingWhileOthersNeverRead) {
    RelayWorld world;
    auto sim = world.startSim({"--counting"});
    auto relay = world.startRelay({"--max-queued-output", "4096"});
    const auto port = RelayWorld::waitForPort(*relay);
    ASSERT_NE(port, 0) << relay->stderrText();
    Client reader(port);
    ASSERT_TRUE(reader.configure(true));
    ASSERT_TRUE(reader.readUntil([](const std::string& s) { return hasSamples(s, 100); }, 8s));
    std::vector<std::unique_ptr<Client>> stalled;
    for (int i = 0; i < 20; ++i) {
        stalled.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(stalled.back()->configure(true));
    }
    reader.clear();
    reader.readFor(3s);
    const auto samples = samplesOf(reader.received());
    EXPECT_GE(samples.size(), 2u * 512u);
    EXPECT_EQ(gaps(samples), 0u);
    EXPECT_FALSE(reader.closedByPeer());
    EXPECT_TRUE(relay->running());
}

// Connects to the relay; -1 when it cannot (the crowd test opens many at once).
int rawConnect(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
        errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(HostileClients, GoodClientsAreServedThroughGarbageHugeLinesHalfClosedAndCrowds) {
    RelayWorld world;
    auto sim = world.startSim({"--counting"});
    auto relay = world.startRelay();
    const auto port = RelayWorld::waitForPort(*relay);
    ASSERT_NE(port, 0) << relay->stderrText();
    Client good(port);
    ASSERT_TRUE(good.configure(true));
    ASSERT_TRUE(good.readUntil([](const std::string& s) { return hasSamples(s, 100); }, 8s));
    good.clear();

    std::mt19937 rng(3);
    std::string garbage(256 * 1024, '\0');
    for (auto& ch : garbage) {
        ch = static_cast<char>(rng());
    }
    Client random(port);
    random.send(garbage);
    Client invalid(port);
    invalid.send("{\"enableRawOutput\":\xc3\x28,\"format\":\"Json\"}\xff\r\n");
    // Half-closed: configured, then the client's sending side shut; it never reads again.
    const int halfClosed = rawConnect(port);
    ASSERT_GE(halfClosed, 0);
    std::this_thread::sleep_for(50ms);
    const std::string config = "{\"enableRawOutput\": true, \"format\": \"Json\"}\r\n";
    ASSERT_EQ(::send(halfClosed, config.data(), config.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(config.size()));
    ::shutdown(halfClosed, SHUT_WR);
    Client huge(port);
    huge.configure(true);
    // 10 MB without a line end; the relay closes the connection at its line limit, so the send
    // ends early with an error instead of blocking.
    std::thread hugeSender([&huge] { huge.send(std::string(10 * 1024 * 1024, 'x')); });
    std::vector<int> crowd;
    for (int i = 0; i < 300; ++i) {
        if (int fd = rawConnect(port); fd >= 0) {
            crowd.push_back(fd);
        }
    }
    good.readFor(1500ms);
    for (int fd : crowd) {
        ::close(fd);
    }
    hugeSender.join();
    huge.readFor(1s);
    EXPECT_TRUE(huge.closedByPeer()) << "a 10 MB line kept its connection";
    good.readFor(1500ms);

    const auto samples = samplesOf(good.received());
    EXPECT_GE(samples.size(), 2u * 512u) << relay->stderrText().substr(0, 2000);
    EXPECT_EQ(gaps(samples), 0u);
    EXPECT_FALSE(good.closedByPeer());
    EXPECT_TRUE(relay->running());
    Client late(port);
    ASSERT_TRUE(late.configure(true));
    EXPECT_TRUE(late.readUntil([](const std::string& s) { return hasSamples(s, 100); }, 5s));
    ::close(halfClosed);
}

TEST(Signals, TerminationWhileRecordingKeepsEveryRowDecodedBeforeIt) {
    RelayWorld world;
    auto sim = world.startSim({"--counting"});
    auto relay = world.startRelay({"--enable-logging", "yes"});
    const auto port = RelayWorld::waitForPort(*relay);
    ASSERT_NE(port, 0) << relay->stderrText();
    Client raw(port);
    ASSERT_TRUE(raw.configure(true));
    ASSERT_TRUE(raw.readUntil([](const std::string& s) { return hasSamples(s, 1000); }, 8s));
    relay->signal(SIGTERM);
    ASSERT_EQ(relay->waitExit(5s), std::optional<int>(0)) << relay->stderrText();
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
        RelayWorld world;
        world.writeCustomer(false, false);
        const bool to = round % 2 == 0;
        auto relay = world.startRelay(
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

TEST(StartUp, TakenPortIsSaidClearlyAndTheRelayRunsOnWithoutListening) {
    // Someone else holds a loopback port.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string taken = std::to_string(ntohs(address.sin_port));

    RelayWorld world;
    auto relay = world.startRelay({"--port", taken});
    ASSERT_TRUE(relay->waitForStderr("Error starting server", 10s)) << relay->stderrText();
    const std::string log = relay->stderrText();
    EXPECT_NE(log.find("in use"), std::string::npos) << log;
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(relay->running()) << "the relay ended instead of running on";
    relay->signal(SIGTERM);
    EXPECT_EQ(relay->waitExit(5s), std::optional<int>(0));
    ::close(holder);

    auto help = world.startRelay({"--help"});
    ASSERT_EQ(help->waitExit(5s), std::optional<int>(0));
    EXPECT_NE(help->stdoutText().find("already taken"), std::string::npos) << help->stdoutText();
}

} // namespace
} // namespace relay::e2e
