// Start-up of the relay program: settings, login item, single instance, version guard and
// the command line, each with a fresh user's folders.

#include "support/TestWorld.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace relay::e2e {
namespace {

using namespace vantrel::harness;
using vantrel::test::TestWorld;
using namespace std::chrono_literals;

// Starts the relay, waits until start-up is over (it listens), and ends it with SIGTERM.
void runOnce(TestWorld& world, std::vector<std::string> args = {}) {
    auto& relay = world.startRelay(std::move(args));
    relay.signal(SIGTERM);
    ASSERT_EQ(relay.waitExit(5s), std::optional<int>(0)) << relay.stderrText();
}

TEST(Startup, FirstRunAlignsTheLoginItemWithTheCustomerSettings) {
    struct Case {
        bool autoStart;
        bool entryExpected;
    };
    for (const Case& c : {Case{true, true}, Case{false, false}}) {
        SCOPED_TRACE(c.autoStart);
        TestWorld world;
        world.writeCustomer(c.autoStart, false);
        runOnce(world);
        EXPECT_EQ(std::filesystem::exists(world.autostartEntry()), c.entryExpected);
        EXPECT_EQ(world.defaultsBool("autoStart"), std::optional<bool>(c.autoStart));
        EXPECT_EQ(world.defaultsString("defaultVersion"),
                  std::optional<std::string>(VANTREL_VERSION));
        EXPECT_EQ(world.customerBool("autoStart"), std::optional<bool>(c.autoStart));
        if (c.entryExpected) {
            std::ifstream entry(world.autostartEntry());
            std::string text((std::istreambuf_iterator<char>(entry)), {});
            EXPECT_NE(text.find("Exec="), std::string::npos) << text;
        }
    }
}

TEST(Startup, SwitchesFromTheCommandLineSurviveARestartAndKeepOtherKeys) {
    TestWorld world;
    world.writeCustomer(false, false);
    runOnce(world, {"--auto-start", "yes", "--enable-logging", "yes"});
    EXPECT_TRUE(std::filesystem::exists(world.autostartEntry()));
    EXPECT_EQ(world.customerBool("autoStart"), std::optional<bool>(true));
    EXPECT_EQ(world.customerBool("enableLogging"), std::optional<bool>(true));

    auto& relay = world.startRelay();
    EXPECT_NE(relay.stderrText().find("Recording to file: on"), std::string::npos)
        << relay.stderrText();
    EXPECT_NE(relay.stderrText().find("Start at login: on"), std::string::npos);
    relay.signal(SIGTERM);
    ASSERT_EQ(relay.waitExit(5s), std::optional<int>(0));
    EXPECT_EQ(world.customerBool("enableLogging"), std::optional<bool>(true));
    EXPECT_TRUE(std::filesystem::exists(world.autostartEntry()));

    runOnce(world, {"--auto-start", "no"});
    EXPECT_FALSE(std::filesystem::exists(world.autostartEntry()));
    EXPECT_EQ(world.customerBool("autoStart"), std::optional<bool>(false));
    EXPECT_EQ(world.customerBool("enableLogging"), std::optional<bool>(true));
    // The key the relay does not know was kept through every rewrite.
    auto read = world.settingsDir() / "Customer.plist";
    std::ifstream in(read);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("keptKey"), std::string::npos);
}

TEST(Startup, SecondInstanceLogsTheAlertAndExitsZero) {
    TestWorld world;
    auto& first = world.startRelay();
    const auto port = world.port();

    auto second = world.launchRelay({"--port", std::to_string(port)});
    EXPECT_EQ(second->waitExit(5s), std::optional<int>(0)) << second->stderrText();
    EXPECT_NE(second->stderrText().find("Alert: Vantrel Relay: Vantrel Relay is already running"),
              std::string::npos)
        << second->stderrText();
    EXPECT_EQ(second->stderrText().find("Notification: Welcome"), std::string::npos);

    EXPECT_TRUE(first.running());
    LoopbackClient client(port);
    EXPECT_TRUE(client.configure(false));
    first.signal(SIGTERM);
    EXPECT_EQ(first.waitExit(5s), std::optional<int>(0));
}

TEST(Startup, VersionGuardComparesNumerically) {
    struct Case {
        const char* stored;
        bool runs;
    };
    for (const Case& c : {Case{"99.0", false}, Case{"1.0.10", false}, Case{"0.10", true},
                          Case{VANTREL_VERSION, true}}) {
        SCOPED_TRACE(c.stored);
        TestWorld world;
        world.setDefaultsString("defaultVersion", c.stored);
        auto relay = world.launchRelay();
        if (c.runs) {
            EXPECT_NE(TestWorld::waitForPort(*relay), 0) << relay->stderrText();
            relay->signal(SIGTERM);
        }
        EXPECT_EQ(relay->waitExit(5s), std::optional<int>(0)) << relay->stderrText();
        EXPECT_EQ(relay->stderrText().find("TCP port is") != std::string::npos, c.runs)
            << relay->stderrText();
        EXPECT_EQ(world.defaultsString("defaultVersion"), std::optional<std::string>(c.stored));
    }
}

TEST(Startup, BadCommandLineIsRefusedWithStatusTwoAndWritesNothing) {
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"},
        {"--port", "65536"},
        {"--port", "http"},
        {"--port"},
        {"--auto-start", "maybe"},
        {"--enable-logging"},
        {"--dispatch-interval", "-1"},
        {"--dispatch-interval", "nan"},
        {"--max-line-length", "10"},
        {"--max-queued-output", "lots"},
        {"--device", "noequals"},
        {"--device", "bad/name=/dev/null"},
        {"--device", "Lumo=/nonexistent-device"},
        {"--device", "Lumo=/etc/hostname"},
        {"--device-dir", "/nonexistent-directory"},
        {"--listen-all=yes"},
        {"stray"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args[1] : ""));
        TestWorld world;
        auto relay = world.launchRelay(args);
        EXPECT_EQ(relay->waitExit(5s), std::optional<int>(2));
        EXPECT_NE(relay->stderrText().find("vantrel-relay: "), std::string::npos);
        EXPECT_NE(relay->stderrText().find("--help"), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(world.settingsDir()));
        EXPECT_FALSE(std::filesystem::exists(world.autostartEntry()));
    }
}

TEST(Startup, HelpAndVersionPrintAndExitZero) {
    TestWorld world;
    auto help = world.launchRelay({"--help"});
    ASSERT_EQ(help->waitExit(5s), std::optional<int>(0));
    for (const char* option :
         {"--port", "--listen-all", "--device-dir", "--device NAME=PATH", "--dispatch-interval",
          "--max-line-length", "--max-queued-output", "--auto-start", "--enable-logging",
          "--list-ports", "--version", "already taken"}) {
        EXPECT_NE(help->stdoutText().find(option), std::string::npos) << option;
    }
    auto version = world.launchRelay({"--version"});
    ASSERT_EQ(version->waitExit(5s), std::optional<int>(0));
    EXPECT_EQ(version->stdoutText(), std::string("vantrel-relay ") + VANTREL_VERSION + "\n");
    EXPECT_FALSE(std::filesystem::exists(world.settingsDir()));
}

TEST(Startup, PortAlreadyTakenIsSaidClearlyAndTheRelayRunsOnWithoutListening) {
    // Someone else holds a loopback port.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string taken = std::to_string(ntohs(address.sin_port));

    TestWorld world;
    auto relay = world.launchRelay({"--port", taken});
    ASSERT_TRUE(relay->waitForStderr("Error starting server", 10s)) << relay->stderrText();
    const std::string log = relay->stderrText();
    EXPECT_NE(log.find("in use"), std::string::npos) << log;
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(relay->running()) << "the relay ended instead of running on";
    relay->signal(SIGTERM);
    EXPECT_EQ(relay->waitExit(5s), std::optional<int>(0));
    ::close(holder);
}

} // namespace
} // namespace relay::e2e
