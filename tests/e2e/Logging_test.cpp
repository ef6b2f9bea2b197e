// What the relay's log shows a user: the events they act on by default, the trace with
// --verbose, and under the journal each line's level instead of a time stamp.

#include "support/TestWorld.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sstream>

namespace relay::e2e {
namespace {

using namespace vantrel::harness;
using vantrel::test::TestWorld;
using namespace std::chrono_literals;

// One client session with a streaming headset; the relay's log after the client left.
std::string logOfOneSession(TestWorld& world, std::vector<std::string> relayArgs) {
    auto running = world.start({}, std::move(relayArgs));
    {
        LoopbackClient client(running.port);
        EXPECT_TRUE(client.configure(false));
        EXPECT_TRUE(client.readUntil(
            [](const std::string& bytes) {
                return bytes.find("\"poorSignalLevel\":0") != std::string::npos;
            },
            6s))
            << running.relay.stderrText();
    }
    EXPECT_TRUE(running.relay.waitForStderr("left,accept count = 0", 5s))
        << running.relay.stderrText();
    return running.relay.stderrText();
}

TEST(Logging, TheDefaultLogShowsWhatAUserActsOnAndVerboseTheTrace) {
    for (const bool verbose : {false, true}) {
        SCOPED_TRACE(verbose);
        TestWorld world;
        const std::string log = logOfOneSession(
            world, verbose ? std::vector<std::string>{"--verbose"} : std::vector<std::string>{});
        for (const char* line : {"Listening on port ", "Accepted client ", "was opened",
                                 "Status: headset connected", "left,accept count = 0"}) {
            EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
        }
        for (const char* trace :
             {"---->addedClient", "\"data\":{\"veskor\"", "----accessoryDidConnect----",
              "socket close with prot:", "TCP port is", "rawEnabled:NO"}) {
            EXPECT_EQ(log.find(trace) != std::string::npos, verbose) << trace << "\n" << log;
        }
    }
}

// sd-daemon's convention when standard error is the journal: "<N>" and the text, nothing else.
TEST(Logging, UnderTheJournalEachLineCarriesItsLevelAndNoTimeStamp) {
    TestWorld world;
    // The shell's standard error is the capture file; JOURNAL_STREAM names it as systemd would.
    const std::string script = "export JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/2); exec '" +
                               world.relayProgram().string() + "' --port 0 --device-dir '" +
                               world.devices().string() + "' --verbose";
    auto relay = world.launch("/bin/sh", {"-c", script});
    ASSERT_TRUE(relay->waitForStderr("<6>Listening on port ", 10s)) << relay->stderrText();
    relay->signal(SIGTERM);
    EXPECT_EQ(relay->waitExit(5s), std::optional<int>(0));
    std::istringstream lines(relay->stderrText());
    std::size_t debug = 0;
    for (std::string line; std::getline(lines, line);) {
        ASSERT_TRUE(line.size() > 3 && line[0] == '<' && line[2] == '>' && line[1] >= '3' &&
                    line[1] <= '7')
            << line;
        debug += line[1] == '7';
    }
    EXPECT_GT(debug, 0u);
}

} // namespace
} // namespace relay::e2e
