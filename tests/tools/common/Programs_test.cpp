// Every program of the relay behaves alike on its command line: --version, -h, the same
// wording for a refused option and status 2 for it, --opt=value and --opt value.

#include "relayworld/TempDir.h"
#include "support/TestWorld.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using relayworld::ChildProcess;

struct Run {
    std::optional<int> status;
    std::string out;
    std::string err;
};

Run run(const std::string& program, const std::vector<std::string>& args) {
    vantrel::relayworld::TempDir dir;
    ChildProcess child((std::filesystem::path(VANTREL_BIN_DIR) / program).string(), args,
                       dir.path());
    Run result;
    result.status = child.waitExit(30s);
    result.out = child.stdoutText();
    result.err = child.stderrText();
    return result;
}

TEST(Programs, EveryProgramTakesTheSameHabits) {
    for (const std::string program : {"vantrel-relay", "vantrel-sim", "vantrel-monitor",
                                      "vantrel-decode", "vantrel-soak", "vantrel-mqtt"}) {
        SCOPED_TRACE(program);
        const auto version = run(program, {"--version"});
        EXPECT_EQ(version.status, std::optional<int>(0));
        EXPECT_EQ(version.out, program + " " + VANTREL_VERSION + "\n");

        const auto help = run(program, {"-h"});
        EXPECT_EQ(help.status, std::optional<int>(0));
        EXPECT_NE(help.out.find("Exit status: 0"), std::string::npos) << help.out;
        EXPECT_NE(help.out.find("2 a bad option or value"), std::string::npos) << help.out;
        EXPECT_NE(help.out.find("--version"), std::string::npos);

        for (const std::string bad : {"--bogus", "-Z"}) {
            const auto refused = run(program, {bad});
            EXPECT_EQ(refused.status, std::optional<int>(2));
            EXPECT_EQ(refused.err,
                      program + ": unknown option " + bad + "\nTry '" + program + " --help'.\n");
        }
    }
    // Both spellings of a value, where they used to be refused.
    const auto joined = run("vantrel-decode", {"--seed=3", "--generate=0.01"});
    const auto apart = run("vantrel-decode", {"--seed", "3", "--generate", "0.01"});
    EXPECT_EQ(joined.status, std::optional<int>(0)) << joined.err;
    EXPECT_FALSE(joined.out.empty());
    EXPECT_EQ(joined.out, apart.out);
    const auto soak = run("vantrel-soak", {"--count=x"});
    EXPECT_EQ(soak.status, std::optional<int>(2));
    EXPECT_EQ(soak.err.rfind("vantrel-soak: bad value 'x' for --count: ", 0), 0u) << soak.err;
}

// A long run says how far it is, on standard error, beside the figures on standard output.
TEST(Programs, TheSoakShowsItsProgressWhileItRuns) {
    const auto soak = run("vantrel-soak", {"--duration", "3", "--clients", "2", "--raw-clients",
                                           "1", "--fault-every", "0"});
    // Pass or fail is the figures' business (a 3 s run under a sanitizer may grow); the run
    // itself must be made.
    EXPECT_TRUE(soak.status == 0 || soak.status == 1) << soak.out << soak.err;
    EXPECT_NE(soak.err.find("vantrel-soak: soak 0/3 s, 2 clients, 0 faults\n"), std::string::npos)
        << soak.err;
    EXPECT_EQ(soak.out.find("vantrel-soak: soak"), std::string::npos);
    EXPECT_NE(soak.out.find("result: "), std::string::npos);
}

} // namespace
} // namespace vantrel
