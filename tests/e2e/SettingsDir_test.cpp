// Several relays on one machine, each with a settings folder of its own, and the two switches
// stored by a start that runs no relay: a running relay takes them up at once.

#include "support/LoopbackClient.h"
#include "support/TestWorld.h"

#include "relayworld/Wait.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace relay::e2e {
namespace {

namespace fs = std::filesystem;
using namespace vantrel::relayworld;
using namespace vantrel::test;
using vantrel::test::TestWorld;
using namespace std::chrono_literals;

std::size_t lineCount(const fs::path& file) {
    std::ifstream in(file);
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line);) {
        ++lines;
    }
    return lines;
}

bool readsLevel(LoopbackClient& client, int level) {
    const std::string mark = "\"poorSignalLevel\":" + std::to_string(level) + "}";
    return client.readUntil(
        [&](const std::string& received) { return received.find(mark) != std::string::npos; }, 20s);
}

TEST(SettingsDir, TwoRelaysWithTheirOwnFoldersRunSideBySideEachRecordingToItsOwnFile) {
    TestWorld world;
    struct Lab {
        std::string name;
        std::string headset;
        int level;
        fs::path folder;
        std::unique_ptr<ChildProcess> sim;
        std::unique_ptr<ChildProcess> relay;
        std::uint16_t port = 0;
    };
    Lab labs[] = {{"lab-a", "LumoPulseMobile-A", 7, {}, {}, {}},
                  {"lab-b", "LumoPulseMobile-B", 9, {}, {}, {}}};
    fs::create_directories(world.home() / "recordings");
    for (auto& lab : labs) {
        lab.folder = world.config() / "instances" / lab.name; // made by the relay
        lab.sim = world.launchSim({"--name", lab.headset, "--signal", std::to_string(lab.level)});
    }
    // The first lab keeps its pin and recording folder in its own relay.conf; the second
    // gives them on the command line and records to the documents folder.
    fs::create_directories(labs[0].folder);
    std::ofstream(labs[0].folder / "relay.conf")
        << "headset = " << labs[0].headset << "\nrecording-dir = ~/recordings\n";
    labs[0].relay =
        world.launchRelay({"--settings-dir", labs[0].folder.string(), "--enable-logging", "yes"});
    labs[1].relay = world.launchRelay({"--settings-dir", labs[1].folder.string(), "--headset",
                                       labs[1].headset, "--enable-logging", "yes"});
    for (auto& lab : labs) {
        lab.port = RelayWorld::waitForPort(*lab.relay);
        ASSERT_NE(lab.port, 0) << lab.relay->stderrText();
    }
    const fs::path files[] = {world.home() / "recordings" / "lumoview.lab-a.log.csv",
                              world.documents() / "lumoview.lab-b.log.csv"};
    for (std::size_t i = 0; i < 2; ++i) {
        LoopbackClient client(labs[i].port);
        ASSERT_TRUE(client.configure(false));
        EXPECT_TRUE(readsLevel(client, labs[i].level)) << labs[i].relay->stderrText();
        EXPECT_TRUE(labs[i].relay->waitForStderr("Recording to " + files[i].string(), 10s))
            << labs[i].relay->stderrText();
        EXPECT_TRUE(waitUntil([&] { return lineCount(files[i]) > 10; }, 20s))
            << labs[i].relay->stderrText();
        for (const char* stored : {"relay.lock", "defaults.plist", "Customer.plist"}) {
            EXPECT_TRUE(fs::exists(labs[i].folder / stored)) << stored;
        }
    }
    EXPECT_FALSE(fs::exists(world.settingsDir() / "relay.lock"))
        << "the user's own folder is left alone";
    EXPECT_FALSE(fs::exists(world.documents() / "lumoview.log.csv"));

    // One relay per folder still: a second on lab-a's is refused, naming the folder.
    auto again = world.launchRelay({"--settings-dir", labs[0].folder.string()});
    EXPECT_EQ(again->waitExit(10s), std::optional<int>(3)) << again->stderrText();
    EXPECT_NE(again->stderrText().find(labs[0].folder.string()), std::string::npos)
        << again->stderrText();
}

// Given alone, each switch is stored and said, no relay runs (nor is refused beside the
// running one), and the running relay follows at once: recording off ends its file.
TEST(SettingsDir, ASwitchGivenAloneIsStoredAndARunningRelayFollowsAtOnce) {
    TestWorld world;
    auto running = world.start({}, {"--enable-logging", "yes"});
    LoopbackClient client(running.port);
    ASSERT_TRUE(client.configure(false));
    const fs::path file = world.documents() / "lumoview.log.csv";
    ASSERT_TRUE(running.relay.waitForStderr("Recording to " + file.string(), 20s))
        << running.relay.stderrText();

    // The desktop program stores them alike, with no display and no second-start alert.
    const fs::path desktop = world.program("vantrel-relay-qt");
    struct Case {
        fs::path program;
        std::vector<std::string> args;
        const char* said;
        const char* key;
        bool value;
    };
    const Case cases[] = {
        {fs::exists(desktop) ? desktop : world.relayProgram(),
         {"--auto-start", "yes"},
         "start at login (autoStart) on",
         "autoStart",
         true},
        {world.relayProgram(),
         {"--enable-logging", "no"},
         "recording (enableLogging) off",
         "enableLogging",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program.filename().string() + " " + c.args.front());
        auto store = world.launch(c.program, c.args);
        ASSERT_EQ(store->waitExit(10s), std::optional<int>(0)) << store->stderrText();
        EXPECT_NE(store->stdoutText().find(c.said), std::string::npos) << store->stdoutText();
        EXPECT_EQ(world.defaultsBool(c.key), std::optional<bool>(c.value));
        EXPECT_EQ(world.customerBool(c.key), std::optional<bool>(c.value));
    }
    EXPECT_TRUE(fs::exists(world.autostartEntry()));
    EXPECT_TRUE(
        running.relay.waitForStderr("Recording ended; its rows stay in " + file.string(), 10s))
        << running.relay.stderrText();
    EXPECT_TRUE(running.relay.waitForStderr("Recording (enableLogging) was switched off", 10s));
    // The relay serves on, and its own later writes keep the stored choice.
    client.clear();
    EXPECT_TRUE(client.readUntil(
        [](const std::string& bytes) { return bytes.find("poorSignalLevel") != std::string::npos; },
        10s));
    EXPECT_EQ(world.defaultsBool("enableLogging"), std::optional<bool>(false));
}

} // namespace
} // namespace relay::e2e
