#include "server/ClientServer.h"
#include "server/ConnectedApplicationProbe.h"

#include "app/server/ServerTestSupport.h"
#include "platform/EventLoop.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <fstream>
#include <future>
#include <memory>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace relay {
namespace {

const std::string kFixtures = std::string(VANTREL_FIXTURE_DIR) + "/proc-net/";

std::string fixture(const std::string& name) {
    std::ifstream in(kFixtures + name);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

/// Restores the probe's settings after a test changed them.
class ProbeTest : public testing::Test {
protected:
    void TearDown() override { ClientServer::setProbeSettings(saved_); }

    /// A server listening on a free port of loopback, which points the probe at itself.
    ClientServer& startServer() {
        ClientServerSettings settings;
        settings.port = 0;
        server_ = std::make_unique<ClientServer>(settings);
        server_->startListenPort();
        return *server_;
    }

private:
    ClientServer::ProbeSettings saved_ = ClientServer::probeSettings();
    std::unique_ptr<ClientServer> server_;
};

TEST_F(ProbeTest, CountsClientEndsOfThePortInFixtureTables) {
    struct Case {
        const char* tcp;
        const char* tcp6;
        int count;
    };
    const Case cases[] = {
        {"tcp-empty", "tcp6-empty", 0},            // no row
        {"tcp-one-remote", "tcp6-empty", 0},       // one ESTABLISHED row, remote client
        {"tcp-local-pair", "tcp6-empty", 1},       // a local client seen from both ends
        {"tcp-half-closed-pair", "tcp6-empty", 1}, // the same client after shutdown(SHUT_WR)
        {"tcp-empty", "tcp6-mapped-pair", 1},      // the same over IPv4-mapped addresses
        {"tcp-other-states", "tcp6-empty", 0},     // closing states and other ports only
        {"tcp-local-pair", "tcp6-mapped-pair", 3}, // both tables add up
        {"missing", "missing", 0},                 // unreadable tables count nothing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tcp) + " + " + c.tcp6);
        EXPECT_EQ(connectedApplicationCount(13854, kFixtures + c.tcp, kFixtures + c.tcp6), c.count);

        vantrel::test::LogCapture log;
        ClientServer::setProbeSettings({13854, kFixtures + c.tcp, kFixtures + c.tcp6});
        EXPECT_EQ(ClientServer::otherClientsConnected(), c.count >= 1);
        EXPECT_EQ(log.lines(),
                  std::vector<std::string>{"outputstring = " + std::to_string(c.count)});
    }
    // Rows of the relay's port are found only when asked for that port, with their owner.
    const auto pair =
        parseTcpTable(fixture("tcp-local-pair"), AF_INET, 13854, kOpenConnectionStates);
    ASSERT_EQ(pair.size(), 2u);
    EXPECT_EQ(pair[0].localPort, 13854);
    EXPECT_EQ(pair[0].remotePort, 50000);
    EXPECT_EQ(pair[0].uid, 1000u);
    EXPECT_EQ(pair[0].inode, 41003u);
    EXPECT_EQ((std::vector<std::uint8_t>(pair[0].local.begin(), pair[0].local.begin() + 4)),
              (std::vector<std::uint8_t>{127, 0, 0, 1}));
    EXPECT_EQ(
        parseTcpTable(fixture("tcp-local-pair"), AF_INET, 50000, kOpenConnectionStates).size(), 2u);
    EXPECT_TRUE(
        parseTcpTable(fixture("tcp-local-pair"), AF_INET, 13855, kOpenConnectionStates).empty());
    EXPECT_EQ(
        parseTcpTable(fixture("tcp-other-states"), AF_INET, 8080, kOpenConnectionStates).size(),
        2u);
    const auto mapped =
        parseTcpTable(fixture("tcp6-mapped-pair"), AF_INET6, 13854, kOpenConnectionStates);
    ASSERT_EQ(mapped.size(), 2u);
    EXPECT_EQ(mapped[0].local[10], 0xff);
    EXPECT_EQ(mapped[0].local[15], 1);
    EXPECT_TRUE(parseTcpTable("garbage\n0: x y 01\n   1: :361E :361E 01", AF_INET, 13854,
                              kOpenConnectionStates)
                    .empty());
}

// Only the clients the relay would serve count: not another user's program, nor one that no
// program holds any longer (its owner cannot be told), nor the relay's ends of those.
TEST_F(ProbeTest, CountsOnlyTheClientsTheRelayWouldServe) {
    const struct {
        const char* what;
        ClientOwnerRules rules;
        bool withPolicy;
        int count;
    } cases[] = {
        {"every connection", {}, false, 5},
        {"the relay's own user's", {}, true, 1},
        {"and a user let in", {false, {1001}}, true, 3},
        {"every user", {true, {}}, true, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto owners = std::make_shared<ClientOwnerPolicy>(1000, c.rules, false);
        EXPECT_EQ(connectedApplicationCount(13854, kFixtures + "tcp-two-users",
                                            kFixtures + "tcp6-empty",
                                            c.withPolicy ? owners.get() : nullptr),
                  c.count);
        ClientServer::setProbeSettings({13854, kFixtures + "tcp-two-users",
                                        kFixtures + "tcp6-empty", c.withPolicy ? owners : nullptr});
        EXPECT_EQ(ClientServer::otherClientsConnected(), c.count >= 1);
    }
    // The relay's end of a client on another machine has no client end to go by: it stays.
    auto sockets =
        readTcpTables(kFixtures + "tcp-one-remote", kFixtures + "tcp6-empty", 13854, ~0u);
    const auto before = sockets.size();
    dropRefusedClients(sockets, 13854, ClientOwnerPolicy(1000, {}, false));
    EXPECT_EQ(sockets.size(), before);
}

// The kernel's own answer for a real connection: both ends with their ports and owner, a
// half-closed one still counted, and many callers asking at once all answered.
TEST_F(ProbeTest, TheKernelNamesBothEndsOfALoopbackConnection) {
    const int listener = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const auto port = ntohs(address.sin6_port);
    const int client = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const int served = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(served, 0);

    // The one walk for both families finds the IPv6 ends as the walk per family does.
    for (const auto walks : {KernelWalks::One, KernelWalks::PerFamily}) {
        SCOPED_TRACE(walks == KernelWalks::One ? "one walk" : "a walk per family");
        std::vector<TcpPortSocket> sockets;
        ASSERT_FALSE(askKernelForTcpSockets(port, kOpenConnectionStates, sockets, walks))
            << "no socket diagnostics in this kernel";
        ASSERT_EQ(sockets.size(), 2u);
        for (const auto& s : sockets) {
            EXPECT_EQ(s.family, AF_INET6);
            EXPECT_EQ(s.uid, ::getuid());
            EXPECT_TRUE(s.localPort == port || s.remotePort == port);
            EXPECT_EQ(s.local[15], 1); // ::1
        }
    }
    EXPECT_EQ(connectedApplicationCount(port, kKernelTcpTable, kKernelTcp6Table), 1);
    ::shutdown(client, SHUT_WR);
    EXPECT_TRUE(test::waitUntil(
        [&] { return connectedApplicationCount(port, kKernelTcpTable, kKernelTcp6Table) == 1; }));

    // Asked on a loop, over one socket kept open, by many threads at once and by the loop
    // itself: every caller gets the answer; once the query is closed, callers ask themselves.
    vantrel::EventLoop loop;
    ASSERT_FALSE(loop.start());
    const auto query = std::make_shared<PortConnectionsQuery>(loop);
    std::vector<std::thread> askers;
    std::atomic<int> answered{0};
    for (int i = 0; i < 8; ++i) {
        askers.emplace_back([&] {
            for (int k = 0; k < 50; ++k) {
                answered += query->askAndWait(port).size() == 2 ? 1 : 0;
            }
        });
    }
    for (auto& t : askers) {
        t.join();
    }
    EXPECT_EQ(answered.load(), 400);
    std::promise<std::size_t> onLoop;
    bool returned = false; // touched on the loop alone
    loop.post([&] {
        query->ask(port, [&](const std::vector<TcpPortSocket>& sockets) {
            EXPECT_TRUE(returned) << "answered on a later turn of the loop";
            onLoop.set_value(sockets.size());
        });
        returned = true;
    });
    EXPECT_EQ(onLoop.get_future().get(), 2u);
    EXPECT_EQ(
        connectedApplicationCount(port, kKernelTcpTable, kKernelTcp6Table, nullptr, query.get()),
        1);
    std::promise<void> closed;
    loop.post([&] {
        query->close();
        closed.set_value();
    });
    closed.get_future().wait();
    EXPECT_EQ(query->askAndWait(port).size(), 2u);
    ::close(served);
    ::close(client);
    ::close(listener);
    EXPECT_TRUE(test::waitUntil(
        [&] { return connectedApplicationCount(port, kKernelTcpTable, kKernelTcp6Table) == 0; }));
}

TEST_F(ProbeTest, SeesARealLoopbackClientOfTheServer) {
    ClientServer& server = startServer();
    ASSERT_NE(server.listeningPort(), 0);
    ASSERT_EQ(ClientServer::probeSettings().port, server.listeningPort());

    EXPECT_FALSE(ClientServer::otherClientsConnected()) << "nothing connected";
    {
        test::LoopbackClient client(server.listeningPort());
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(test::waitUntil([&] { return server.acceptCount() == 1; }));
        EXPECT_TRUE(ClientServer::otherClientsConnected()) << "both ends of a local client";
    }
    EXPECT_TRUE(test::waitUntil([&] { return server.acceptCount() == 0; }));
    EXPECT_TRUE(test::waitUntil([] { return !ClientServer::otherClientsConnected(); }));
}

// Asked without waiting, from a loop other than the server's: the kernel's answer comes
// through the server's query, on its loop, and the fixture tables' on the asking loop, after
// the question returned.
TEST_F(ProbeTest, AskedWithoutWaitingTheCountComesOnTheLoopItBelongsTo) {
    ClientServer& server = startServer();
    ASSERT_NE(server.listeningPort(), 0);
    test::LoopbackClient client(server.listeningPort());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(test::waitUntil([&] { return server.acceptCount() == 1; }));
    vantrel::EventLoop asker;
    ASSERT_FALSE(asker.start());

    auto kernel = ClientServer::probeSettings();
    ASSERT_FALSE(kernel.kernel.expired());
    auto tables = kernel;
    tables.port = 13854;
    tables.tcpTablePath = kFixtures + "tcp-local-pair";
    tables.tcp6TablePath = kFixtures + "tcp6-mapped-pair";
    tables.owners = nullptr;
    const struct {
        const char* what;
        ClientServer::ProbeSettings probe;
        vantrel::EventLoop& answeredOn;
        int count;
    } cases[] = {{"the kernel", kernel, vantrel::coreLoop(), 1},
                 {"fixture tables", tables, asker, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        struct Answer {
            int count = -1;
            bool onItsLoop = false;
            bool afterReturn = false;
        };
        std::promise<Answer> answered;
        asker.post([&] {
            auto returned = std::make_shared<std::atomic<bool>>(false);
            askConnectedApplicationCount(c.probe, asker, [&, returned](int count) {
                answered.set_value({count, c.answeredOn.runsHere(), returned->load()});
            });
            returned->store(true);
        });
        const Answer answer = answered.get_future().get();
        EXPECT_EQ(answer.count, c.count);
        EXPECT_TRUE(answer.onItsLoop);
        if (&c.answeredOn == &asker) {
            EXPECT_TRUE(answer.afterReturn) << "answered on a later turn of the asking loop";
        }
    }
}

} // namespace
} // namespace relay
