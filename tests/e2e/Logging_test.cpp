// What the relay's log shows a user: the events they act on by default, the trace with
// --verbose, and under the journal each line's level instead of a time stamp.

#include "relayworld/TempDir.h"
#include "support/LoopbackClient.h"
#include "support/TestWorld.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <regex>
#include <set>
#include <sstream>

namespace relay::e2e {
namespace {

using namespace vantrel::relayworld;
using namespace vantrel::test;
using vantrel::test::TestWorld;
using namespace std::chrono_literals;

// One client session with a streaming headset; the relay's log after the client left.
std::string logOfOneSession(TestWorld& world, std::vector<std::string> relayArgs) {
    const bool verbose =
        std::find(relayArgs.begin(), relayArgs.end(), "--verbose") != relayArgs.end();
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
    if (verbose) {
        // The socket's own trace line comes from its close, which may follow the departure.
        EXPECT_TRUE(running.relay.waitForStderr("socket close with prot:", 5s))
            << running.relay.stderrText();
    }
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

// Digits as '#', so a line of one run compares with the same line of another.
std::string shape(const std::string& line) {
    return std::regex_replace(line, std::regex("[0-9]+"), "#");
}

// The README's example of the default log is what the relay writes, line by line.
TEST(Logging, TheReadmeExampleIsWhatTheRelayWrites) {
    const std::string readme = vantrel::relayworld::readText(
        std::filesystem::path(VANTREL_RESOURCE_DIR).parent_path() / "README.md");
    const auto start = readme.find("For example:\n\n```\n");
    ASSERT_NE(start, std::string::npos);
    const auto body = start + std::string("For example:\n\n```\n").size();
    std::istringstream example(readme.substr(body, readme.find("```", body) - body));
    TestWorld world;
    std::istringstream written(logOfOneSession(world, {}));
    std::set<std::string> shapes;
    for (std::string line; std::getline(written, line);) {
        shapes.insert(shape(line));
    }
    std::size_t lines = 0;
    for (std::string line; std::getline(example, line); ++lines) {
        EXPECT_TRUE(shapes.count(shape(line))) << line;
    }
    EXPECT_GE(lines, 4u);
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
