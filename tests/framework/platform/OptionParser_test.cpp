/*
 * Runs parseArguments over a table of command lines and compares the options, operands and error
 * text it returns, then checks the texts built for usage errors, bad values and the version.
 * Options come back under their long names in command-line order, whichever spelling was used.
 */
#include "platform/OptionParser.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

// Each entry holds the long name, the short letter or 0 for none, and whether a value is required.
// --help and --version are not listed, yet the parser accepts them.
const std::vector<OptionSpec> kSpecs = {{"--port", 0, true},
                                        {"--listen-all", 0, false},
                                        {"--verbose", 'v', false},
                                        {"--output", 'o', true}};

// One table of the habits every program shares, and the wording of every refusal.
TEST(OptionParser, EveryProgramReadsItsCommandLineAlike) {
    struct Case {
        std::vector<std::string> args;
        // A flag has no value at all, which differs from the empty text that "--port=" gives.
        std::vector<std::pair<std::string, std::optional<std::string>>> options;
        std::vector<std::string> operands;
        std::string error;
    };
    // "-ofile" carries its value in the same argument, "--verb" is enough to pick --verbose, and
    // everything after "--" is an operand even if it looks like an option. A refusal names the
    // long form, so "-o" without a value complains about --output.
    const std::vector<Case> cases = {
        {{"--port", "1", "--port=2", "-v", "-o", "f", "-ofile"},
         {{"--port", "1"},
          {"--port", "2"},
          {"--verbose", {}},
          {"--output", "f"},
          {"--output", "file"}},
         {},
         ""},
        {{"in.bin", "--listen-all", "--", "--port"},
         {{"--listen-all", {}}},
         {"in.bin", "--port"},
         ""},
        {{"-h", "--version", "--verb"},
         {{"--help", {}}, {"--version", {}}, {"--verbose", {}}},
         {},
         ""},
        {{"--port="}, {{"--port", ""}}, {}, ""},
        {{"--bogus"}, {}, {}, "unknown option --bogus"},
        {{"--bogus=1"}, {}, {}, "unknown option --bogus"},
        {{"-x"}, {}, {}, "unknown option -x"},
        {{"--port"}, {}, {}, "missing value for --port"},
        {{"-o"}, {}, {}, "missing value for --output"},
        {{"--listen-all=yes"}, {}, {}, "--listen-all takes no value"},
        {{"--help=1"}, {}, {}, "--help takes no value"},
    };
    for (const Case& c : cases) {
        // Needs at least one argument in every case, since front() on an empty vector is
        // undefined.
        SCOPED_TRACE(c.args.front());
        const auto parsed = parseArguments(c.args, kSpecs);
        EXPECT_EQ(parsed.error, c.error);
        // For a refused command line only the error text is compared, not what was parsed before
        // it.
        if (!c.error.empty()) {
            continue;
        }
        // Must stop the test on a mismatch, because the loop below indexes both lists by the same
        // i.
        ASSERT_EQ(parsed.options.size(), c.options.size());
        for (std::size_t i = 0; i < c.options.size(); ++i) {
            EXPECT_EQ(parsed.options[i].name, c.options[i].first);
            EXPECT_EQ(parsed.options[i].value, c.options[i].second);
        }
        EXPECT_EQ(parsed.operands, c.operands);
    }
    EXPECT_EQ(usageErrorText("vantrel-sim", "unknown option -x"),
              "vantrel-sim: unknown option -x\nTry 'vantrel-sim --help'.\n");
    EXPECT_EQ(badValueText({"--port", "http"}, "a port number"),
              "bad value 'http' for --port: a port number");
    EXPECT_EQ(versionText("vantrel-soak"), std::string("vantrel-soak ") + VANTREL_VERSION + "\n");
}

} // namespace
} // namespace vantrel
