/*
 * Runs a real ClientServer on loopback and compares what its clients, its delegate and the log see
 * of arrivals, departures, configuration, output, bounds and listening. The fixture gives the
 * server an event loop of its own, so the test's thread has to wait for results rather than read
 * them straight after an action. It also routes the probe's questions through HeldProbe, which
 * lets a test stretch the time between a client coming or going and the delegate being told. Tests
 * pair a client with its ClientConnection by port number and then look at both ends.
 */
#include "server/ClientServer.h"
#include "support/LoopbackClient.h"

#include "app/server/ServerTestSupport.h"
#include "platform/EventLoop.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace relay {
namespace {

using test::LoopbackClient;
using test::waitUntil;
using namespace std::chrono_literals;

const std::string kFixtures = std::string(VANTREL_FIXTURE_DIR) + "/proc-net/";
// Ends in CR LF so that it works both as the first block of a new client and as a line of a
// configured one.
const std::string kConfigRawJson = "{\"enableRawOutput\": true, \"format\": \"Json\"}\r\n";

/// Holds the probe's questions back, as a kernel slow to answer would, until the test lets
/// them go; asks them at once while not holding.
class HeldProbe {
public:
    /// For ClientServerSettings::holdProbe; this must outlive the server.
    std::function<void(std::function<void()>)> hold() {
        return [this](std::function<void()> question) {
            std::unique_lock guard(mutex_);
            ++asked_;
            if (holding_) {
                held_.push_back(std::move(question));
                return;
            }
            // The lock goes before the question runs: the mutex is not recursive, so a question
            // that led to another on this thread would deadlock, and held() and asked() would wait
            // as long as the question takes.
            guard.unlock();
            question();
        };
    }
    /// Holds the questions from now on.
    void holdFromNow() {
        std::lock_guard guard(mutex_);
        holding_ = true;
    }
    /// Asks the held questions on `loop`, and every later one at once.
    void release(vantrel::EventLoop& loop) {
        // Returns before the questions have run, so a caller must wait for their effect. Posting
        // them keeps the answers on the loop's thread, not the test's.
        loop.post([this] {
            std::vector<std::function<void()>> questions;
            {
                std::lock_guard guard(mutex_);
                holding_ = false;
                // Taken out under the lock and run without it. As holding_ is already false, a
                // question that arises from one of these is asked at once and does not land in
                // held_ with nobody left to release it.
                questions.swap(held_);
            }
            for (auto& question : questions) {
                question();
            }
        });
    }
    /// Questions held now.
    std::size_t held() const {
        std::lock_guard guard(mutex_);
        return held_.size();
    }
    /// Questions asked so far, held or not.
    std::size_t asked() const {
        std::lock_guard guard(mutex_);
        return asked_;
    }

private:
    mutable std::mutex mutex_;                ///< guards everything below
    bool holding_ = false;                    ///< questions wait in held_
    std::vector<std::function<void()>> held_; ///< in the order they came
    std::size_t asked_ = 0;                   ///< every question so far
};

/// A server on a free loopback port, on a loop of the test's own, with a recording delegate.
class ServerTest : public testing::Test {
protected:
    // A false result from start means the loop is running.
    void SetUp() override { ASSERT_FALSE(loop.start()); }

    // Overrides the port, loop and holdProbe whatever the caller set; port 0 lets the kernel pick
    // a free one. The settings are a copy, so the caller's own stay as they were. The delegate is
    // set before listening begins, so that no arrival can come ahead of it.
    void start(ClientServerSettings settings = {}) {
        settings.port = 0;
        settings.loop = &loop;
        settings.holdProbe = probe.hold();
        server = std::make_unique<ClientServer>(settings);
        server->setDelegate(&delegate);
        server->startListenPort();
        port = server->listeningPort();
        // A failure here returns from start only; the calling test runs on.
        ASSERT_NE(port, 0);
    }

    // The server goes while the loop, probe and delegate it points to still exist. The probe
    // settings are static, shared by all servers in the process, so a test's fixture tables would
    // otherwise leak into the next test.
    void TearDown() override {
        server.reset();
        ClientServer::setProbeSettings(savedProbe_);
    }

    /// The connection whose remote port is `clientPort`, from a snapshot.
    std::shared_ptr<ClientConnection> connectionOf(const LoopbackClient& client) {
        for (auto& connection : server->ConnectedSockets()) {
            if (connection->connectedPort() == client.localPort()) {
                return connection;
            }
        }
        // Not accepted yet, or already off the list.
        return nullptr;
    }

    /// Connects a client and waits until the server lists it.
    std::unique_ptr<LoopbackClient> connect() {
        auto client = std::make_unique<LoopbackClient>(port);
        EXPECT_TRUE(client->connected());
        // Being listed comes before being told to the delegate, so a test that counts delegate
        // calls must wait for them as well.
        EXPECT_TRUE(waitUntil([&] { return connectionOf(*client) != nullptr; }));
        return client;
    }

    /// The thread running the loop.
    std::thread::id loopThread() {
        std::promise<std::thread::id> id;
        // Blocks until the loop gets to it, which is why the reference to the local promise stays
        // valid, and why calling this on the loop's own thread would never return.
        loop.post([&id] { id.set_value(std::this_thread::get_id()); });
        return id.get_future().get();
    }

    // Members are destroyed in reverse order, so the server goes before the delegate, probe, loop
    // and log it uses, even if TearDown did not reset it.
    vantrel::test::LogCapture log;
    vantrel::EventLoop loop;
    HeldProbe probe;
    test::RecordingDelegate delegate;
    std::unique_ptr<ClientServer> server;
    std::uint16_t port = 0;

private:
    // Read when the fixture is built, before a test body can change the settings.
    ClientServer::ProbeSettings savedProbe_ = ClientServer::probeSettings();
};

TEST_F(ServerTest, AcceptsCountsListsAndTellsTheDelegateOnTheLoop) {
    start();
    auto client = connect();
    ASSERT_TRUE(delegate.waitForCalls(1));
    EXPECT_EQ(server->acceptCount(), 1);
    ASSERT_EQ(server->ConnectedSockets().size(), 1u);
    const auto connection = server->ConnectedSockets().front();
    EXPECT_EQ(connection->connectedHost(), "127.0.0.1");
    EXPECT_EQ(connection->localPort(), port);
    EXPECT_FALSE(connection->isConfigured());
    EXPECT_FALSE(connection->rawEnabled());
    EXPECT_FALSE(connection->isFormatJson());

    // Time for an unwanted second call to show up; the comparison below would catch it.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(delegate.calls(), std::vector<std::string>{"addedClient"});
    EXPECT_NE(delegate.threads().front(), std::this_thread::get_id());
    EXPECT_EQ(delegate.threads().front(), loopThread());
    EXPECT_EQ(log.count("Accepted client 127.0.0.1:" + std::to_string(client->localPort()) +
                        ",accept count = 1"),
              1u);
    // The line carries the port asked for, 0, not the one the kernel chose.
    EXPECT_EQ(log.count("TCP port is 0"), 1u);
}

TEST_F(ServerTest, DeparturesGiveClientClosedThenFinalConnectionClosed) {
    start();
    auto first = connect();
    auto second = connect();
    ASSERT_TRUE(delegate.waitForCalls(2));

    first->close();
    ASSERT_TRUE(delegate.waitForCalls(3));
    EXPECT_EQ(delegate.calls().back(), "clientClosed");
    EXPECT_EQ(server->acceptCount(), 1);

    // With the list empty and the probe answering 0, the delegate hears finalConnectionClosed; the
    // first departure left a client listed and needed no answer.
    second->close();
    ASSERT_TRUE(delegate.waitForCalls(4));
    EXPECT_EQ(delegate.calls().back(), "finalConnectionClosed");
    EXPECT_EQ(server->acceptCount(), 0);
    EXPECT_TRUE(server->ConnectedSockets().empty());
    EXPECT_EQ(log.count("outputstring = 0"), 1u) << "the probe runs only when the list empties";
    // Both departures log the server's port, not the client's, hence two equal lines.
    EXPECT_TRUE(waitUntil(
        [&] { return log.count("socket close with prot:" + std::to_string(port)) == 2; }));
    EXPECT_NE(delegate.threads()[3], std::this_thread::get_id());
}

// While the probe takes its time over the last departure's answer, the list is free and the
// loop serves: a newcomer is accepted, configured and written to; its arrival is told after
// the departure, which is decided by an answer gathered after it left (the newcomer is there
// by then).
TEST_F(ServerTest, ADepartureTakingItsTimeHoldsUpNeitherTheListNorTheClients) {
    start();
    auto leaving = connect();
    ASSERT_TRUE(delegate.waitForCalls(1));
    // Only after the first arrival was told: held any earlier, that arrival's own question would
    // wait and call 1 would not come.
    probe.holdFromNow();
    leaving->close();
    ASSERT_TRUE(waitUntil([&] { return probe.held() == 1; }));
    EXPECT_TRUE(server->ConnectedSockets().empty());

    auto newcomer = connect();
    ASSERT_TRUE(newcomer->send(kConfigRawJson));
    const auto connection = connectionOf(*newcomer);
    ASSERT_NE(connection, nullptr);
    EXPECT_TRUE(waitUntil([&] { return connection->isConfigured(); }));
    connection->writeDataWithTimeoutTag("{\"blinkStrength\":55}\r\n", -1, 1);
    // 20 characters and CR LF make 22 bytes. They arrive while the departure's question is still
    // held, so output does not depend on the probe.
    EXPECT_EQ(newcomer->receive(22), "{\"blinkStrength\":55}\r\n");
    EXPECT_EQ(delegate.calls().size(), 1u) << "the arrival waits for the departure's notice";
    EXPECT_EQ(probe.held(), 1u) << "the arrival's question comes after the departure's answer";

    // Once asked, the departure's question finds the newcomer connected, so the answer is 1 and
    // the delegate hears clientClosed rather than finalConnectionClosed. Only then is the
    // newcomer's arrival told.
    probe.release(loop);
    ASSERT_TRUE(delegate.waitForCalls(3));
    EXPECT_EQ(delegate.calls(),
              (std::vector<std::string>{"addedClient", "clientClosed", "addedClient"}));
    EXPECT_EQ(log.count("outputstring = 1"), 1u)
        << "the departure's answer, gathered after the newcomer came";
}

TEST_F(ServerTest, LastDepartureWhileTheProbeSeesAnApplicationGivesClientClosed) {
    start();
    // From here the probe reads saved tables instead of the kernel's, so its answer is 1 whoever
    // is really connected. The departure below empties the list, and that answer alone turns
    // finalConnectionClosed into clientClosed.
    ClientServer::setProbeSettings({13854, kFixtures + "tcp-local-pair", kFixtures + "tcp6-empty"});
    auto client = connect();
    ASSERT_TRUE(delegate.waitForCalls(1));
    client->close();
    ASSERT_TRUE(delegate.waitForCalls(2));
    EXPECT_EQ(delegate.calls().back(), "clientClosed");
    EXPECT_EQ(log.count("outputstring = 1"), 1u);
    EXPECT_TRUE(server->ConnectedSockets().empty());
}

/// Notes whether two arrivals were ever told at once and what the round's probe answered.
class RoundDelegate : public ClientServerDelegate {
public:
    void addedClient() override { ADD_FAILURE() << "the server tells arrivals in rounds"; }
    void addedClientInRound(ArrivalRound& round) override {
        // fetch_add returns the count before this arrival; anything but 0 means another is still
        // inside. The flag is never cleared, so one overlap at any time is seen at the end.
        if (inside_.fetch_add(1) != 0) {
            overlapped_.store(true);
        }
        // Asked while this arrival still counts as inside, so one told during the wait for the
        // answer would be noticed.
        const bool inUse = round.otherClientsConnected();
        {
            // The server calls from its own thread while the test polls answers(), and
            // vector<bool> packs its values into shared words, so even distinct elements need the
            // lock.
            std::lock_guard guard(mutex_);
            answers_.push_back(inUse);
        }
        inside_.fetch_sub(1);
    }
    void clientClosed() override {}
    void finalConnectionClosed() override {}

    std::vector<bool> answers() const {
        std::lock_guard guard(mutex_);
        return answers_;
    }
    bool overlapped() const { return overlapped_.load(); }

private:
    mutable std::mutex mutex_;   ///< guards answers_
    std::vector<bool> answers_;  ///< the probe's answer per arrival told
    std::atomic<int> inside_{0}; ///< arrivals being told now
    std::atomic<bool> overlapped_{false};
};

// A crowd arrives while the probe's answer is held back: a newcomer's configuration is still
// read, no arrival is told before its round's answer, the arrivals are then told one at a time
// in the order they came, those queued meanwhile sharing one answer, and each logs the probe's
// answer of its round.
TEST_F(ServerTest, HeldUpArrivalsLeaveHandshakesFreeAndAreToldInOrder) {
    // Held before the server starts, so the very first arrival already waits for its answer and
    // the rest queue behind it.
    probe.holdFromNow();
    start();
    ClientServer::setProbeSettings({13854, kFixtures + "tcp-local-pair", kFixtures + "tcp6-empty"});
    RoundDelegate rounds;
    server->setDelegate(&rounds);
    // The crowd leaves at the end: the server goes first, so no departure reaches `rounds`.
    const struct EndServer {
        // A reference to the fixture's pointer, so TearDown finds it empty and has nothing left to
        // reset. Being declared after `rounds`, this guard is destroyed before it, and the server
        // never outlives its delegate, even when an ASSERT leaves the test early.
        std::unique_ptr<ClientServer>& server;
        ~EndServer() { server.reset(); }
    } end{server};

    std::vector<std::unique_ptr<LoopbackClient>> crowd;
    // connect returns once the client is listed, so the clients are accepted in the order of
    // `crowd`, which the comparison at the end relies on.
    for (int i = 0; i < 12; ++i) {
        crowd.push_back(connect());
    }
    auto newcomer = connect();
    ASSERT_TRUE(newcomer->send(kConfigRawJson));
    const auto connection = connectionOf(*newcomer);
    ASSERT_NE(connection, nullptr);
    EXPECT_TRUE(waitUntil([&] { return connection->isConfigured(); }))
        << "the handshake waited for the arrivals";
    EXPECT_TRUE(rounds.answers().empty()) << "an arrival was told before its answer";
    EXPECT_EQ(probe.held(), 1u) << "one question at a time";

    probe.release(loop);
    // The crowd of 12 and the newcomer.
    ASSERT_TRUE(waitUntil([&] { return rounds.answers().size() == 13; }));
    EXPECT_FALSE(rounds.overlapped());
    EXPECT_EQ(rounds.answers(), std::vector<bool>(13, true));
    // One question for the arrival that came first and one for the twelve queued behind it. Still,
    // 13 log lines follow, as each arrival logs the answer it shares.
    EXPECT_LE(probe.asked(), 2u) << "the arrivals queued while the first waited share a round";
    EXPECT_EQ(log.count("outputstring = 1"), 13u);
    // Last in `crowd` because it connected last.
    crowd.push_back(std::move(newcomer));
    std::vector<std::string> told;
    for (const auto& line : log.lines()) {
        if (line.rfind("Accepted client ", 0) == 0) {
            // Cuts at the comma to drop the accept count, which leaves the text up to the client's
            // port.
            told.push_back(line.substr(0, line.find(',')));
        }
    }
    std::vector<std::string> arrived;
    for (const auto& client : crowd) {
        arrived.push_back("Accepted client 127.0.0.1:" + std::to_string(client->localPort()));
    }
    EXPECT_EQ(told, arrived);
}

/// What the client sends, and the flags (isConfigured, rawEnabled, isFormatJson) it must give.
struct Step {
    std::string send;
    bool configured, raw, json;
    // Empty when the step logs nothing to wait for; the test then pauses for a fixed time instead.
    std::string logLine = {};
};

// The steps of a case share one connection, so each starts from the flags the step before left.
struct ConfigurationCase {
    const char* name;
    std::vector<Step> steps;
};

TEST_F(ServerTest, ConfiguresEachConnectionFromWhatItSends) {
    const std::string invalidUtf8 = "Error converting received data into UTF-8 String";
    // Unconfiguring clears isConfigured alone: after the bare CR LF the raw and Json flags still
    // hold the last configuration's values. A number 1 turns raw output on like true, and a format
    // other than Json, here Text, turns the Json flag off. Text that is not UTF-8 changes nothing,
    // not even isConfigured.
    const std::vector<ConfigurationCase> cases = {
        {"raw on and Json", {{kConfigRawJson, true, true, true, "is Format Json:Yes"}}},
        {"a later line unconfigures, a later configuration configures again",
         {{"{\"enableRawOutput\": false, \"format\": \"Json\"}\r\n", true, false, true,
           "is Format Json:Yes"},
          {"\r\n", false, false, true},
          {"{\"enableRawOutput\": 1, \"format\": \"Text\"}\r\n", true, true, false,
           "is Format Json:NO"}}},
        {"invalid UTF-8 keeps the flags",
         {{kConfigRawJson, true, true, true, "is Format Json:Yes"},
          {"\xFF\xFE\r\n", true, true, true, invalidUtf8}}},
        {"invalid UTF-8 first", {{"\xC3\x28", false, false, false, invalidUtf8}}},
        {"split over two segments",
         {{"{\"enableRawOutput\":tr", false, false, false},
          {"ue,\"format\":\"Json\"}\r\n", true, true, true, "is Format Json:Yes"}}},
        {"split after both key names",
         {{"{\"enableRawOutput\":true,\"format\":\"Js", false, false, false},
          {"on\"}\r\n", true, true, true, "is Format Json:Yes"}}},
        {"sent after another object",
         {{"{\"hello\":\"world\"}", false, false, false},
          {kConfigRawJson, true, true, true, "is Format Json:Yes"}}},
        {"configured lines arrive in pieces",
         {{kConfigRawJson, true, true, true, "is Format Json:Yes"},
          {"{\"enableRawOutput\": false,", true, true, true},
          {" \"format\": \"Json\"}\r\n", true, false, true, "is Format Json:Yes"}}},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = connect();
        const auto connection = connectionOf(*client);
        ASSERT_NE(connection, nullptr);
        for (const auto& step : c.steps) {
            SCOPED_TRACE(testing::PrintToString(step.send));
            // Counted before sending, because earlier cases have logged the same text and waiting
            // for its mere presence would succeed at once.
            const auto logged = step.logLine.empty() ? 0 : log.count(step.logLine);
            ASSERT_TRUE(client->send(step.send));
            if (!step.logLine.empty()) {
                ASSERT_TRUE(waitUntil([&] { return log.count(step.logLine) > logged; }));
            } else {
                std::this_thread::sleep_for(100ms); // lets the segment arrive on its own
            }
            // Polled, as the flags change on another thread and a log line does not prove that all
            // three are set.
            EXPECT_TRUE(waitUntil([&] {
                return connection->isConfigured() == step.configured &&
                       connection->rawEnabled() == step.raw &&
                       connection->isFormatJson() == step.json;
            }));
        }
    }
}

// A client that gets nothing for what it sent is told of in the log, once, with its peer and
// the start of its text escaped; the flags follow the handshake as before.
TEST_F(ServerTest, MisunderstoodHandshakeIsLoggedOncePerClient) {
    start();
    const auto peer = [](const LoopbackClient& client) {
        return "Client 127.0.0.1:" + std::to_string(client.localPort());
    };
    const auto logged = [&](const std::string& text) {
        return waitUntil([&] { return log.contains(text); });
    };
    const std::string noConfiguration =
        " sent no configuration (one object with \"enableRawOutput\" and \"format\"), so it "
        "receives nothing until it does: ";

    auto first = connect();
    const auto firstConnection = connectionOf(*first);
    ASSERT_NE(firstConnection, nullptr);
    // Only one of the two key names is there, so this is no configuration, however well formed the
    // object is.
    ASSERT_TRUE(first->send("{\"enableRawOutput\": true}\r\n"));
    ASSERT_TRUE(logged(peer(*first) + noConfiguration + "{\"enableRawOutput\": true}\\r\\n"));
    ASSERT_TRUE(first->send(kConfigRawJson));
    ASSERT_TRUE(waitUntil([&] { return firstConnection->isConfigured(); }));
    // Unconfigures the client, but its one log line is already spent.
    ASSERT_TRUE(first->send("hello\r\n"));
    ASSERT_TRUE(waitUntil([&] { return !firstConnection->isConfigured(); }));

    // Control characters are escaped, and a long text is cut before a character it would split.
    auto second = connect();
    // The escape and 62 letters are 63 bytes, so the two-byte character takes bytes 64 and 65. A
    // cut after 64 bytes would split it; the logged text stops after 63 instead.
    ASSERT_TRUE(second->send("\x1b" + std::string(62, 'x') + "\xC3\xA9 and more\r\n"));
    ASSERT_TRUE(logged(peer(*second) + noConfiguration + "\\x1b" + std::string(62, 'x') + "..."));

    auto third = connect();
    const auto thirdConnection = connectionOf(*third);
    ASSERT_NE(thirdConnection, nullptr);
    // Both key names are present, so it counts as a configuration although `tru` does not parse:
    // the client ends up configured with raw output off.
    ASSERT_TRUE(third->send("{\"enableRawOutput\": tru, \"format\": \"Json\"}\r\n"));
    ASSERT_TRUE(logged(peer(*third) +
                       " sent a configuration whose object cannot be read, so it is served with "
                       "every option off: {\"enableRawOutput\": tru, \"format\": \"Json\"}\\r\\n"));
    EXPECT_TRUE(waitUntil([&] { return thirdConnection->isConfigured(); }));
    EXPECT_FALSE(thirdConnection->rawEnabled());

    std::size_t firstLines = 0;
    for (const auto& line : log.lines()) {
        // rfind from position 0 matches only at the start of the line. " sent" begins both kinds
        // of message, so either would be counted.
        firstLines += line.rfind(peer(*first) + " sent", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(firstLines, 1u) << "the later line that unconfigured it is not logged again";
}

// Line mode goes with the configuration that asks for it and leaves with a later one.
TEST_F(ServerTest, LineModeFollowsTheLastConfiguration) {
    start();
    auto client = connect();
    const auto connection = connectionOf(*client);
    ASSERT_NE(connection, nullptr);
    ASSERT_TRUE(client->send(
        "{\"enableRawOutput\": true, \"format\": \"Json\", \"lineDelimited\": true}\r\n"));
    ASSERT_TRUE(
        waitUntil([&] { return connection->isConfigured() && connection->lineDelimited(); }));
    EXPECT_TRUE(connection->rawEnabled());
    // Leaves lineDelimited out, and that turns it off: a configuration replaces the one before it
    // and is not merged into it.
    ASSERT_TRUE(client->send("{\"enableRawOutput\": false, \"format\": \"Json\"}\r\n"));
    EXPECT_TRUE(
        waitUntil([&] { return !connection->rawEnabled() && !connection->lineDelimited(); }));
    EXPECT_TRUE(connection->isConfigured());
}

TEST_F(ServerTest, ConcurrentHandshakesKeepTheirOwnValues) {
    start();
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (int i = 0; i < 16; ++i) {
        clients.push_back(connect());
    }
    // Raw output follows i % 2 and the format i % 3, so clients 0 to 3 already cover all four
    // combinations and a value taken from a neighbour would show. All are sent before any is
    // waited for, so the handshakes can overlap.
    for (int i = 0; i < 16; ++i) {
        const bool raw = i % 2 == 0;
        const std::string format = i % 3 == 0 ? "Json" : "Text";
        ASSERT_TRUE(
            clients[i]->send("{\"enableRawOutput\": " + std::string(raw ? "true" : "false") +
                             ", \"format\": \"" + format + "\"}\r\n"));
    }
    for (int i = 0; i < 16; ++i) {
        const auto connection = connectionOf(*clients[i]);
        ASSERT_NE(connection, nullptr);
        EXPECT_TRUE(waitUntil([&] { return connection->isConfigured(); }));
        // Read once, with no further wait: the flags have to be in place by the time isConfigured
        // turns true.
        EXPECT_EQ(connection->rawEnabled(), i % 2 == 0) << i;
        EXPECT_EQ(connection->isFormatJson(), i % 3 == 0) << i;
    }
}

TEST_F(ServerTest, WritesFromManyThreadsArriveWholeAndInOrder) {
    ClientServerSettings settings;
    // The client reads only after all writers are done, so the whole output may queue up: 8000
    // records of at most 309 bytes, about 2.5 MB, far below this bound.
    settings.maxQueuedOutput = 256 * 1024 * 1024;
    start(settings);
    auto client = connect();
    const auto connection = connectionOf(*client);
    ASSERT_NE(connection, nullptr);

    constexpr int kWriters = 4;
    constexpr int kRecords = 2000;
    const std::string padding(300, '.'); // large enough that the kernel takes partial writes
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
        // `w` is captured by value because the loop changes it; everything else outlives the
        // threads, which are joined below.
        writers.emplace_back([&, w] {
            for (int i = 0; i < kRecords; ++i) {
                connection->writeDataWithTimeoutTag(
                    std::to_string(w) + " " + std::to_string(i) + " " + padding + "\r\n", -1, 1);
            }
        });
    }
    // Destroying a jthread joins it, so every record has been handed over before the first read.
    writers.clear();

    std::size_t expectedBytes = 0;
    for (int w = 0; w < kWriters; ++w) {
        for (int i = 0; i < kRecords; ++i) {
            // The first 2 is for the two spaces, the second for CR LF: "3 1999 " with the padding
            // and CR LF is 1 + 4 + 2 + 300 + 2 = 309 bytes.
            expectedBytes +=
                std::to_string(w).size() + std::to_string(i).size() + 2 + padding.size() + 2;
        }
    }
    const std::string received = client->receive(expectedBytes, 10s);
    ASSERT_EQ(received.size(), expectedBytes);
    // The number expected next from each writer. Records of different writers may mix in any
    // order, but those of one writer must count up without a gap, and intact padding shows that no
    // record was cut into by another.
    std::vector<int> next(kWriters, 0);
    std::size_t at = 0;
    while (at < received.size()) {
        const auto end = received.find("\r\n", at);
        ASSERT_NE(end, std::string::npos);
        const std::string line = received.substr(at, end - at);
        at = end + 2;
        const auto space = line.find(' ');
        const int w = std::stoi(line.substr(0, space));
        const int i = std::stoi(line.substr(space + 1));
        ASSERT_EQ(i, next[w]) << "writer " << w;
        ASSERT_EQ(line.substr(line.rfind(' ') + 1), padding);
        ++next[w];
    }
    EXPECT_EQ(next, std::vector<int>(kWriters, kRecords));
    // The count of queued bytes must fall back to exactly 0, or the output bound would slowly
    // close in on a client that reads everything.
    EXPECT_TRUE(waitUntil([&] { return connection->queuedOutputBytes() == 0; }));
}

/// A configured client that keeps reading, and a connection to it.
struct Reader {
    std::unique_ptr<LoopbackClient> client;
    std::shared_ptr<ClientConnection> connection;
};

TEST_F(ServerTest, BoundsCloseOnlyTheOffendingConnection) {
    ClientServerSettings settings;
    settings.maxLineLength = 8 * 1024;
    settings.maxQueuedOutput = 256 * 1024;
    start(settings);

    const auto configured = [&](int receiveBuffer) {
        Reader reader;
        vantrel::relayworld::LoopbackOptions options;
        options.receiveBuffer = receiveBuffer;
        reader.client = std::make_unique<LoopbackClient>(port, options);
        EXPECT_TRUE(waitUntil(
            [&] { return (reader.connection = connectionOf(*reader.client)) != nullptr; }));
        EXPECT_TRUE(reader.client->send(kConfigRawJson));
        EXPECT_TRUE(waitUntil([&] { return reader.connection->isConfigured(); }));
        return reader;
    };
    auto good = configured(0);
    auto endless = configured(0);
    // This client never reads, and its small receive buffer makes the kernel stop taking data
    // sooner, so the server's own queue grows.
    auto deaf = configured(4096);
    ASSERT_TRUE(good.connection && endless.connection && deaf.connection);
    // The arrivals reach the delegate on the pool, so the departures below come after them.
    ASSERT_TRUE(delegate.waitForCalls(3));

    // A line longer than the bound without CR LF.
    ASSERT_TRUE(endless.client->send(std::string(settings.maxLineLength + 100, 'x')));
    EXPECT_TRUE(endless.client->waitForEnd());
    EXPECT_TRUE(waitUntil([&] {
        return log.contains(
            "Closing client 127.0.0.1:" + std::to_string(endless.client->localPort()) +
            ": a line longer than 8192 bytes without CR LF");
    }));

    // Output for a client that never reads piles up (past what the kernel buffers) until the
    // bound closes it; the reading client gets every record meanwhile.
    const std::string record = std::string(16 * 1024 - 2, 'r') + "\r\n";
    std::atomic<std::size_t> written{0};
    std::atomic<bool> writing{true};
    std::size_t goodReceived = 0;
    std::jthread drain([&] {
        while (writing.load()) {
            // Asks for one byte more than it has, so it returns on new data or after 100 ms and
            // then looks at `writing` again.
            good.client->receive(good.client->received().size() + 1, 100ms);
        }
        // `writing` is cleared after the last addition to `written`, so the total read here is
        // final. goodReceived needs no lock since the test reads it only after the join.
        goodReceived = good.client->receive(written.load(), 5s).size();
    });
    // Ends the loop should the bound never close the client; the assertion after it then fails.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!deaf.connection->isDisconnected() && std::chrono::steady_clock::now() < deadline) {
        for (const auto& connection : server->ConnectedSockets()) {
            connection->writeDataWithTimeoutTag(record, -1, 1);
        }
        // Counted once per pass, not per connection: it is the number of bytes each client that
        // stays connected should get.
        written += record.size();
        // Paced so the reading client's queue never nears the bound.
        ASSERT_TRUE(waitUntil([&] { return good.connection->queuedOutputBytes() < 64 * 1024; }));
    }
    // Must come before the join, since the drain loop ends only when this is false.
    writing = false;
    drain.join();
    ASSERT_TRUE(deaf.connection->isDisconnected());
    EXPECT_TRUE(
        log.contains("Closing client 127.0.0.1:" + std::to_string(deaf.client->localPort()) +
                     ": more than 262144 bytes of output queued"));
    EXPECT_EQ(goodReceived, written.load());

    EXPECT_TRUE(waitUntil([&] { return server->ConnectedSockets().size() == 1; }));
    EXPECT_EQ(server->ConnectedSockets().front(), good.connection);
    EXPECT_EQ(server->acceptCount(), 1);
    EXPECT_FALSE(good.connection->isDisconnected());
    good.connection->writeDataWithTimeoutTag("{\"blinkStrength\":55}\r\n", -1, 1);
    // receive counts and returns everything since the client connected, so the records are asked
    // for again and skipped.
    EXPECT_EQ(good.client->receive(written + 22).substr(written), "{\"blinkStrength\":55}\r\n");
    // Three arrivals and two departures. Both departures are clientClosed because the reading
    // client is still listed.
    EXPECT_TRUE(waitUntil([&] { return delegate.calls().size() == 5; }));
    EXPECT_EQ(delegate.calls()[3], "clientClosed");
    EXPECT_EQ(delegate.calls()[4], "clientClosed");
}

TEST_F(ServerTest, StopClosesTheListenerAndEmptiesTheListWithoutDelegateCalls) {
    start();
    auto first = connect();
    auto second = connect();
    ASSERT_TRUE(delegate.waitForCalls(2));
    const auto listened = port;

    server->stop();
    EXPECT_TRUE(server->ConnectedSockets().empty());
    // Stopping is not counted as departures: the list is empty while the count keeps its last
    // value.
    EXPECT_EQ(server->acceptCount(), 2);
    EXPECT_EQ(server->listeningPort(), 0);
    EXPECT_TRUE(first->waitForEnd());
    EXPECT_TRUE(second->waitForEnd());
    LoopbackClient late(listened);
    EXPECT_FALSE(late.connected());
    // Leaves time for a departure notice that should not come; the two calls are the arrivals.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(delegate.calls().size(), 2u);
    EXPECT_EQ(log.count("Stop to listen TCP port " + std::to_string(listened) + "."), 1u);
}

TEST_F(ServerTest, ListensOnLoopbackUnlessAskedForEveryAddress) {
    struct Case {
        bool everyAddress;
        std::string v4, v6;
    };
    for (const auto& c : {Case{false, "127.0.0.1", "[::1]"}, Case{true, "0.0.0.0", "[::]"}}) {
        SCOPED_TRACE(c.v4);
        ClientServerSettings settings;
        settings.listenOnAllAddresses = c.everyAddress;
        start(settings);
        const auto p = ":" + std::to_string(port);
        const auto addresses = server->listeningAddresses();
        ASSERT_FALSE(addresses.empty());
        EXPECT_EQ(addresses.front(), c.v4 + p);
        // Two entries mean IPv6 was bound as well, on the same port number. On a machine without
        // IPv6 the server runs on IPv4 alone, and then the log has to say so.
        if (addresses.size() == 2) {
            EXPECT_EQ(addresses.back(), c.v6 + p);
            vantrel::relayworld::LoopbackOptions onV6;
            onV6.v6 = true;
            LoopbackClient v6(port, onV6);
            EXPECT_TRUE(v6.connected());
            EXPECT_TRUE(waitUntil([&] { return server->acceptCount() == 1; }));
            EXPECT_EQ(server->ConnectedSockets().front()->connectedHost(), "::1");
        } else {
            EXPECT_TRUE(log.contains("Error starting server: [")) << "IPv6 missing, and said so";
        }
        // Ends this server before the next start, whose assignment would build the new one while
        // the old one still ran.
        server.reset();
    }
}

TEST_F(ServerTest, ATakenPortIsLoggedAndTheServerRunsOn) {
    // Another program holds the port on both loopback addresses.
    ClientServerSettings other;
    other.port = 0;
    // Both servers are built without the fixture's start, which would replace the port with 0.
    ClientServer holder(other);
    holder.startListenPort();
    const auto taken = holder.listeningPort();
    ASSERT_NE(taken, 0);

    ClientServerSettings settings;
    settings.port = taken;
    // Hides the fixture's `server`, which stays empty in this test.
    ClientServer server(settings);
    server.setDelegate(&delegate);
    server.startListenPort();
    EXPECT_EQ(server.listeningPort(), 0);
    EXPECT_TRUE(log.contains("Error starting server: 127.0.0.1:" + std::to_string(taken) + ": "));
    EXPECT_EQ(log.count("TCP port is " + std::to_string(taken)), 1u);
    EXPECT_TRUE(server.ConnectedSockets().empty());
    // Stopping must also work for a server that never got to listen.
    server.stop();
    EXPECT_TRUE(delegate.calls().empty());
}

// Sockets from the service manager are served as they are; what cannot be served on is told
// and closed, and no address of the server's own is bound beside them.
TEST_F(ServerTest, ServesOnlyOnHandedOverListenersAndToldWhichCannotServe) {
    // No port is set in the address, so bind picks a free one, and socketEnd reads it back below.
    vantrel::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&loopback), sizeof loopback), 0);
    ASSERT_EQ(::listen(listener.get(), 16), 0);
    const auto given = test::socketEnd(listener.get(), false).port;
    // Three descriptors that cannot serve: a datagram socket, a stream socket nobody called listen
    // on, and the read end of a pipe.
    vantrel::UniqueFd datagram(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    vantrel::UniqueFd unlistened(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int pipeEnds[2];
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    vantrel::UniqueFd pipeWrite(pipeEnds[1]);

    std::promise<ListenOutcome> told;
    ClientServerSettings settings;
    // A promise takes a value only once, so a second report of the outcome would throw.
    settings.onListenOutcome = [&told](const ListenOutcome& outcome) { told.set_value(outcome); };
    // The server owns what it is given, so the test lets go of them here.
    settings.listenSockets = {listener.release(), datagram.release(), unlistened.release(),
                              pipeEnds[0]};
    start(settings);
    const auto outcome = told.get_future().get();

    // The handed-over socket decides the port, although start set the one in the settings to 0.
    EXPECT_EQ(port, given);
    EXPECT_EQ(outcome.listening, std::vector<std::string>{"127.0.0.1:" + std::to_string(given)});
    EXPECT_EQ(server->listeningAddresses(), outcome.listening);
    ASSERT_EQ(outcome.failures.size(), 3u);
    // In the order the bad descriptors were given: the datagram socket, the socket not listening,
    // the pipe.
    const std::errc reasons[] = {std::errc::wrong_protocol_type, std::errc::invalid_argument,
                                 std::errc::not_a_socket};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& failure = outcome.failures[i];
        SCOPED_TRACE(failure.address);
        EXPECT_EQ(failure.address,
                  "socket " + std::to_string(settings.listenSockets[i + 1]) + " from systemd");
        EXPECT_EQ(failure.error, std::make_error_code(reasons[i]));
        EXPECT_FALSE(failure.taken);
        EXPECT_TRUE(log.contains("Error starting server: " + failure.address + ": "));
    }
    // fcntl returns -1 for a number that is no longer open; index 1 is the datagram socket.
    EXPECT_EQ(::fcntl(settings.listenSockets[1], F_GETFD), -1) << "unusable sockets are closed";

    auto client = connect();
    ASSERT_TRUE(delegate.waitForCalls(1));
    EXPECT_EQ(delegate.calls().front(), "addedClient");
    vantrel::relayworld::LoopbackOptions onV6;
    onV6.v6 = true;
    EXPECT_FALSE(LoopbackClient(given, onV6).connected()) << "[::1] was not given, so not bound";

    // Closes the handed-over listener too. The test released its own hold on it, so nothing keeps
    // the port open and the connection fails.
    server->stop();
    EXPECT_FALSE(LoopbackClient(given).connected());
}

} // namespace
} // namespace relay
