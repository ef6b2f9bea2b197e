/*
 * Checks the count of local applications connected to a port, first against saved socket tables,
 * then against a live server. Each pair of tables goes through connectedApplicationCount directly
 * and again through GCDAsyncServer's static probe settings, whose check must agree and log the
 * count. Those settings outlive a test, so the fixture class saves and restores them.
 */
#include "Server/ConnectedApplicationProbe.h"
#include "Server/GCDAsyncServer.h"

#include "app/Server/ServerTestSupport.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace relay {
namespace {

const std::string kFixtures = std::string(VANTREL_FIXTURE_DIR) + "/proc-net/";

// A file that cannot be opened gives an empty string, so a mistyped name shows up as 0 rows, not
// as an error.
std::string fixture(const std::string& name) {
    std::ifstream in(kFixtures + name);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

/// Restores the probe's settings after a test changed them.
class ProbeTest : public testing::Test {
protected:
    void TearDown() override { GCDAsyncServer::setProbeSettings(saved_); }

private:
    GCDAsyncServer::ProbeSettings saved_ = GCDAsyncServer::probeSettings();
};

TEST_F(ProbeTest, CountsEstablishedRowsOfThePortInFixtureTables) {
    struct Case {
        const char* tcp;
        const char* tcp6;
        int count;
    };
    // The counts fit the matching rows of both tables together less one, never below 0: a local
    // pair is 2 rows and counts 1, two pairs are 4 rows and count 3.
    const Case cases[] = {
        {"tcp-empty", "tcp6-empty", 0},            // no row
        {"tcp-one-remote", "tcp6-empty", 0},       // one ESTABLISHED row, remote client
        {"tcp-local-pair", "tcp6-empty", 1},       // a local client seen from both ends
        {"tcp-empty", "tcp6-mapped-pair", 1},      // the same over IPv4-mapped addresses
        {"tcp-other-states", "tcp6-empty", 0},     // other states and other ports only
        {"tcp-local-pair", "tcp6-mapped-pair", 3}, // both tables add up
        {"missing", "missing", 0},                 // unreadable tables count nothing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tcp) + " + " + c.tcp6);
        EXPECT_EQ(connectedApplicationCount(13854, kFixtures + c.tcp, kFixtures + c.tcp6), c.count);

        vantrel::test::LogCapture log;
        GCDAsyncServer::setProbeSettings({13854, kFixtures + c.tcp, kFixtures + c.tcp6});
        EXPECT_EQ(GCDAsyncServer::checkKXAndAppsExists(), c.count >= 1);
        EXPECT_EQ(log.lines(),
                  std::vector<std::string>{"outputstring = " + std::to_string(c.count)});
    }
    // Rows of the relay's port are found only when asked for that port.
    EXPECT_EQ(countEstablishedRows(fixture("tcp-local-pair"), 13854), 2u);
    // Each row matches by either end, so the client's port finds the same 2 rows.
    EXPECT_EQ(countEstablishedRows(fixture("tcp-local-pair"), 50000), 2u);
    EXPECT_EQ(countEstablishedRows(fixture("tcp-local-pair"), 13855), 0u);
    EXPECT_EQ(countEstablishedRows(fixture("tcp-other-states"), 8080), 2u);
    // 361E is 13854 in hex and 01 is ESTABLISHED, yet the last row has no addresses and must not
    // count.
    EXPECT_EQ(countEstablishedRows("garbage\n0: x y 01\n   1: :361E :361E 01", 13854), 0u);
}

TEST_F(ProbeTest, SeesARealLoopbackClientOfTheServer) {
    GCDAsyncServerSettings settings;
    settings.port = 0;
    GCDAsyncServer server(settings);
    server.startListenPort();
    ASSERT_NE(server.listeningPort(), 0);
    ASSERT_EQ(GCDAsyncServer::probeSettings().port, server.listeningPort());

    EXPECT_FALSE(GCDAsyncServer::checkKXAndAppsExists()) << "nothing connected";
    {
        test::LoopbackClient client(server.listeningPort());
        ASSERT_TRUE(client.connected());
        // connect() can return before the server has accepted, so the accept is awaited first.
        ASSERT_TRUE(test::waitUntil([&] { return server.acceptCount() == 1; }));
        EXPECT_TRUE(GCDAsyncServer::checkKXAndAppsExists()) << "both ends of a local client";
    }
    EXPECT_TRUE(test::waitUntil([&] { return server.acceptCount() == 0; }));
    EXPECT_TRUE(test::waitUntil([] { return !GCDAsyncServer::checkKXAndAppsExists(); }));
}

} // namespace
} // namespace relay
