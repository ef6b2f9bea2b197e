// The relay started by systemd's socket activation: systemd-socket-activate holds the
// listening socket, as a user unit's socket does, and starts the relay for the first client.

#include "support/LoopbackClient.h"
#include "support/TestWorld.h"

#include "support/RelayMessages.h"

#include <gtest/gtest.h>

#include <csignal>

namespace relay::e2e {
namespace {

using namespace vantrel::relayworld;
using namespace vantrel::test;
using vantrel::test::TestWorld;
using namespace std::chrono_literals;

TEST(SocketActivation, TheFirstClientStartsARelayThatServesOnTheGivenSocketAlone) {
    const auto activate = findOnPath("systemd-socket-activate");
    if (activate.empty()) {
        GTEST_SKIP() << "systemd-socket-activate is not on PATH";
    }
    TestWorld world;
    world.startSim({"--counting"});
    const std::uint16_t configured = freeLoopbackPort();

    // The activator passes on only the environment it is told of.
    std::vector<std::string> args;
    for (const auto& entry : world.environment()) {
        args.insert(args.end(), {"-E", entry});
    }
    // Another program may take the port between asking and listening: then it is tried anew.
    std::unique_ptr<ChildProcess> relay;
    std::uint16_t port = 0;
    for (int attempt = 0; attempt < 5 && !relay; ++attempt) {
        port = freeLoopbackPort();
        auto words = args;
        words.insert(words.end(), {"-l", "127.0.0.1:" + std::to_string(port),
                                   world.relayProgram().string(), "--device-dir",
                                   world.devices().string(), "--port", std::to_string(configured)});
        auto started = world.launch(activate, words, SIGTERM);
        if (started->waitForStderr("Listening on 127.0.0.1:" + std::to_string(port) + " as 3.",
                                   10s)) {
            relay = std::move(started);
        }
    }
    ASSERT_TRUE(relay) << "systemd-socket-activate never listened";
    EXPECT_EQ(relay->stderrText().find("Listening on port"), std::string::npos)
        << "the relay runs before a client came";

    LoopbackClient client(port);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.configure(true));
    EXPECT_TRUE(client.readUntil(
        [](const std::string& bytes) { return rawSampleCount(bytes) >= 512; }, 10s))
        << relay->stderrText();
    EXPECT_TRUE(relay->waitForStderr("Listening on port " + std::to_string(port) +
                                         ": 127.0.0.1:" + std::to_string(port) + "\n",
                                     5s))
        << relay->stderrText();
    EXPECT_EQ(relay->stderrText().find("Error starting server"), std::string::npos);
    EXPECT_FALSE(LoopbackClient(configured).connected()) << "the configured port was bound";

    // The relay stays for the next application, on the same socket.
    client.close();
    EXPECT_TRUE(relay->waitForStderr("accept count = 0", 5s));
    LoopbackClient next(port);
    ASSERT_TRUE(next.configure(false));
    EXPECT_TRUE(next.readUntil([](const std::string& bytes) { return !bytes.empty(); }, 10s));

    relay->signal(SIGTERM);
    EXPECT_EQ(relay->waitExit(10s), std::optional<int>(0)) << relay->stderrText();
}

} // namespace
} // namespace relay::e2e
