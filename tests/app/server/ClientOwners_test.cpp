// The server serves the programs of its own user and root only, unless told otherwise: the
// owner of a client's socket is asked of the kernel at acceptance, and another user's
// connection is closed before a byte is written or the delegate hears of it.

#include "server/ClientServer.h"
#include "server/PeerOwnerLookup.h"

#include "app/server/ServerTestSupport.h"
#include "platform/UniqueFd.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace relay {
namespace {

using test::waitUntil;
using vantrel::UniqueFd;
using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;
const std::string kConfig = "{\"enableRawOutput\": true, \"format\": \"Json\"}\r\n";

/// A TCP socket of `family` owned by `uid`. The kernel names as a socket's owner the
/// file-system user of the thread that made it, so a root test makes one of another user by
/// taking that identity in a thread of its own for the moment.
UniqueFd socketOwnedBy(uid_t uid, int family) {
    UniqueFd fd;
    std::thread([&] {
        const auto previous = static_cast<uid_t>(::setfsuid(uid));
        fd.reset(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ::setfsuid(previous);
    }).join();
    return fd;
}

/// Connects `fd` to `port` on the loopback address of `family`.
bool connectLoopback(int fd, int family, std::uint16_t port) {
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_loopback;
        in6->sin6_port = htons(port);
        length = sizeof *in6;
    } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&address);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        in->sin_port = htons(port);
        length = sizeof *in;
    }
    return ::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
}

/// What the client's end received before the server closed it: the bytes, and whether the
/// server closed it within `timeout`.
std::pair<std::string, bool> readUntilClosed(int fd, std::chrono::milliseconds timeout) {
    std::string bytes;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd wait{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0) {
            return {bytes, false};
        }
        char buffer[512];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return {bytes, n == 0 || errno == ECONNRESET};
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

/// 127.0.0.1:`port`.
TcpEndpoint loopback4(std::uint16_t port) {
    return {AF_INET, {127, 0, 0, 1}, port};
}

// Where the kernel has no socket diagnostics the tables are read: the row whose own end is the
// peer's names the owner, one no program holds names none, and an IPv4 peer may be an IPv6
// socket listed in tcp6 with mapped addresses.
TEST(PeerOwnerLookup, TheRowOfThePeersEndNamesTheOwner) {
    const std::string fixtures = std::string(VANTREL_FIXTURE_DIR) + "/proc-net/";
    const struct {
        const char* tcp;
        const char* tcp6;
        std::uint16_t peerPort;
        std::optional<uid_t> owner;
    } cases[] = {
        {"tcp-two-users", "tcp6-empty", 0xC350, 1000},
        {"tcp-two-users", "tcp6-empty", 0xC360, 1001},
        {"tcp-two-users", "tcp6-empty", 0xC370, std::nullopt}, // closed, waiting out its end
        {"tcp-two-users", "tcp6-empty", 0xC380, std::nullopt}, // no such socket
        {"tcp-empty", "tcp6-mapped-pair", 0xE0F2, 1000},
        {"missing", "missing", 0xC350, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tcp) + " " + std::to_string(c.peerPort));
        EXPECT_EQ(socketOwnerInTables(fixtures + c.tcp, fixtures + c.tcp6, loopback4(c.peerPort),
                                      loopback4(13854)),
                  c.owner);
    }
}

// No socket answers for the peer: one from this machine's own addresses has left (its owner
// cannot be found), one from any other address is on another machine.
TEST(PeerOwnerLookup, APeerNoSocketAnswersForIsGoneOrElsewhere) {
    SocketOwnerQuery kernel;
    auto kindOf = [&](const TcpEndpoint& peer, const TcpEndpoint& relayEnd) {
        return findPeerOwner(peer, relayEnd, kernel).kind;
    };
    const TcpEndpoint relayEnd = loopback4(13854);
    EXPECT_EQ(kindOf(loopback4(1), relayEnd), PeerOwner::Kind::Unknown);
    EXPECT_EQ(kindOf({AF_INET, {127, 3, 2, 1}, 1}, relayEnd), PeerOwner::Kind::Unknown);
    EXPECT_EQ(kindOf({AF_INET6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 1},
                     {AF_INET6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 13854}),
              PeerOwner::Kind::Unknown);
    // TEST-NET-1 and the documentation prefix are never a machine's own.
    EXPECT_EQ(kindOf({AF_INET, {192, 0, 2, 1}, 40000}, relayEnd), PeerOwner::Kind::OtherHost);
    EXPECT_EQ(
        kindOf({AF_INET6, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 40000},
               {AF_INET6, {}, 13854}),
        PeerOwner::Kind::OtherHost);
    // Any address of an interface here is this machine's.
    ifaddrs* list = nullptr;
    ASSERT_EQ(::getifaddrs(&list), 0);
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr != nullptr &&
            (entry->ifa_addr->sa_family == AF_INET || entry->ifa_addr->sa_family == AF_INET6)) {
            const auto own = tcpEndpointOf(*entry->ifa_addr);
            EXPECT_TRUE(isAddressOfThisMachine(own)) << entry->ifa_name;
        }
    }
    ::freeifaddrs(list);
}

class ClientOwners : public testing::TestWithParam<int> {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "only root can make a socket another user owns";
        }
    }
    void start(ClientOwnerRules owners = {}) {
        ClientServerSettings settings;
        settings.port = 0;
        settings.owners = std::move(owners);
        server = std::make_unique<ClientServer>(settings);
        server->setDelegate(&delegate);
        server->startListenPort();
        ASSERT_NE(server->listeningPort(), 0);
    }
    void TearDown() override {
        server.reset();
        ClientServer::setProbeSettings(savedProbe_);
    }
    /// A client of `uid` connected to the server that has sent its configuration.
    UniqueFd client(uid_t uid) {
        auto fd = socketOwnedBy(uid, GetParam());
        EXPECT_TRUE(fd);
        EXPECT_TRUE(connectLoopback(fd.get(), GetParam(), server->listeningPort()));
        EXPECT_EQ(::send(fd.get(), kConfig.data(), kConfig.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(kConfig.size()));
        return fd;
    }

    vantrel::test::LogCapture log;
    test::RecordingDelegate delegate;
    std::unique_ptr<ClientServer> server;

private:
    ClientServer::ProbeSettings savedProbe_ = ClientServer::probeSettings();
};

TEST_P(ClientOwners, TheKernelNamesTheOwnerOfAPeersSocket) {
    start();
    for (const uid_t uid : {uid_t{0}, kNobody}) {
        SCOPED_TRACE(uid);
        auto fd = socketOwnedBy(uid, GetParam());
        ASSERT_TRUE(connectLoopback(fd.get(), GetParam(), server->listeningPort()));
        const auto peer = test::socketEnd(fd.get(), false);
        const auto relayEnd = test::socketEnd(fd.get(), true);
        SocketOwnerQuery kernel;
        const auto owner = findPeerOwner(peer, relayEnd, kernel);
        EXPECT_EQ(owner.kind, PeerOwner::Kind::User);
        EXPECT_EQ(owner.uid, uid);
        std::optional<uid_t> fromTables =
            socketOwnerInTables("/proc/net/tcp", "/proc/net/tcp6", peer, relayEnd);
        EXPECT_EQ(fromTables, std::optional<uid_t>(uid)) << "the tables agree";

        // Gone: the kernel still winds the socket down but no program holds it.
        fd.reset();
        const auto gone = findPeerOwner(peer, relayEnd, kernel);
        EXPECT_EQ(gone.kind, PeerOwner::Kind::Unknown) << "never taken for root's";
    }
}

TEST_P(ClientOwners, AnotherUsersConnectionIsClosedAtOnceAndNeverCounted) {
    start();
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        auto fd = client(kNobody);
        const auto [bytes, closed] = readUntilClosed(fd.get(), 5s);
        EXPECT_TRUE(closed);
        EXPECT_EQ(bytes, "");
    }
    const std::string line = "Refused a connection from user nobody (uid 65534): readings go "
                             "only to your own programs; see --allow-user";
    EXPECT_TRUE(waitUntil([&] { return log.count(line) == 1; })) << "once a minute";
    EXPECT_EQ(server->acceptCount(), 0);
    EXPECT_TRUE(server->ConnectedSockets().empty());
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(delegate.calls().empty()) << "the coordinator never hears of it";
    EXPECT_FALSE(log.contains("Accepted client"));

    // Root's program is served all the same.
    auto own = client(0);
    ASSERT_TRUE(delegate.waitForCalls(1));
    EXPECT_EQ(server->acceptCount(), 1);
    EXPECT_EQ(log.count(line), 1u);
}

TEST_P(ClientOwners, NamedUsersAndWithAllUsersEveryoneIsServed) {
    for (const auto& rules : {ClientOwnerRules{false, {kNobody}}, ClientOwnerRules{true, {}}}) {
        SCOPED_TRACE(rules.allowAllUsers);
        const auto before = delegate.calls().size();
        start(rules);
        auto fd = client(kNobody);
        ASSERT_TRUE(delegate.waitForCalls(before + 1));
        EXPECT_EQ(server->acceptCount(), 1);
        EXPECT_FALSE(log.contains("Refused"));
        server.reset();
    }
}

INSTANTIATE_TEST_SUITE_P(Loopback, ClientOwners, testing::Values(AF_INET, AF_INET6),
                         [](const testing::TestParamInfo<int>& info) {
                             return std::string(info.param == AF_INET6 ? "IPv6" : "IPv4");
                         });

} // namespace
} // namespace relay
