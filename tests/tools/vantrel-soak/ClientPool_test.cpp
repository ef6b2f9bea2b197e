// The soak's verdict is the client pool's count of samples lost inside each stretch of an
// opening; a stretch ends at the link-lost record or at the next opening's no-contact record.

#include "ClientPool.h"

#include "platform/UniqueFd.h"
#include "relayworld/RelayRecords.h"
#include "relayworld/Wait.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vantrel::soak {
namespace {

using namespace std::chrono_literals;

// A listener on 127.0.0.1 that plays the relay: it takes one client and writes to it.
class FakeRelay {
public:
    FakeRelay() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (!listener_ ||
            ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_.get(), 4) != 0 ||
            ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "cannot listen on loopback";
            return;
        }
        port_ = ntohs(address.sin_port);
    }
    std::uint16_t port() const { return port_; }
    // Takes the client the pool connected and writes `bytes` to it.
    bool serve(const std::string& bytes) {
        client_.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        return client_ && ::send(client_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                              static_cast<ssize_t>(bytes.size());
    }

private:
    UniqueFd listener_;
    UniqueFd client_;
    std::uint16_t port_ = 0;
};

std::string samples(int from, int to) {
    std::string lines;
    for (int n = from; n <= to; ++n) {
        lines += "{\"rawEeg\":" + std::to_string(n) + "}\r\n";
    }
    return lines;
}

TEST(ClientPool, CountsLossesOnlyInsideTheStretchOfAnOpening) {
    struct Case {
        const char* what;
        std::string stream;
        std::uint64_t samples, lost, stale, noContact, linkLost;
    };
    const std::string& opened = relayworld::kNoContactRecord;
    const std::string& lost = relayworld::kLinkLostRecord;
    const Case cases[] = {
        // The relay's retry had the port open again before the failure's status was shown, so
        // the loss was told only by the opening: a 30-minute soak counted it as 1024 lost.
        {"told by the next opening", opened + samples(1, 5) + opened + samples(1030, 1034), 10, 0,
         0, 2, 0},
        {"told by the link-lost record", opened + samples(1, 5) + lost + samples(1030, 1034), 10, 0,
         0, 1, 1},
        {"a gap inside one opening", opened + samples(1, 5) + samples(8, 12), 10, 2, 0, 1, 0},
        {"held back over the loss",
         opened + samples(1, 5) + lost + opened + samples(6, 8) + samples(2000, 2001), 10, 0, 3, 2,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeRelay relay;
        ClientPool pool(relay.port(), std::chrono::steady_clock::now());
        ASSERT_TRUE(pool.add(true));
        pool.start();
        ASSERT_TRUE(relay.serve(c.stream));
        ASSERT_TRUE(
            relayworld::waitUntil([&] { return pool.tallies().front().samples >= c.samples; }, 5s));
        pool.stop();
        const auto tally = pool.tallies().front();
        EXPECT_EQ(tally.samples, c.samples);
        EXPECT_EQ(tally.lost, c.lost);
        EXPECT_EQ(tally.stale, c.stale);
        EXPECT_EQ(tally.noContact, c.noContact);
        EXPECT_EQ(tally.linkLost, c.linkLost);
        EXPECT_EQ(tally.malformed, 0U);
    }
}

} // namespace
} // namespace vantrel::soak
