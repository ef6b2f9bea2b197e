/*
 * Pushes arrivals into a framer and checks the texts cut from them: blocks for a client not yet
 * configured, CR LF lines for a configured one. The mode is an argument of each call to next, not
 * a state of the framer, so bytes held back in one mode are read on in the other. A table drives
 * the ordinary cases by pushing one arrival and draining it; the second test uses small bounds to
 * show when held bytes are given up or refused.
 */
#include "server/ClientInputFramer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace relay {
namespace {

/// One arrival, the mode it is drained in, and the texts that come out.
struct Step {
    bool configured;
    std::string arrival;
    std::vector<std::string> texts;
    std::size_t take = SIZE_MAX; ///< texts taken in this mode before the next step
};

struct FramerCase {
    const char* name;
    std::vector<Step> steps;
};

const std::vector<FramerCase> kFramerCases = {
    {"each arrival is one block",
     {{false, "hello", {"hello"}}, {false, "{\"a\":1}\r\n", {"{\"a\":1}\r\n"}}}},
    {"an object split over two arrivals is joined",
     {{false, "{\"enableRawOutput\":tr", {}},
      {false,
       "ue,\"format\":\"Json\"}\r\n",
       {"{\"enableRawOutput\":true,\"format\":\"Json\"}\r\n"}}}},
    {"split after both key names is joined too",
     {{false, "{\"enableRawOutput\":true,\"format\":\"Js", {}},
      {false, "on\"}", {"{\"enableRawOutput\":true,\"format\":\"Json\"}"}}}},
    {"a finished object before an unfinished one is handed out alone",
     {{false, "{\"a\":1} {\"enableRawOutput\":tr", {"{\"a\":1} "}},
      {false, "ue}", {"{\"enableRawOutput\":true}"}}}},
    {"a lone closing brace is a plain block", {{false, "}", {"}"}}, {false, "x", {"x"}}}},
    {"configured: lines across arrivals, CR and LF split",
     {{true, "ab\r", {}}, {true, "\ncd\r\nef", {"ab\r\n", "cd\r\n"}}, {true, "\r\n", {"ef\r\n"}}}},
    {"a line that unconfigures hands the rest over as a block",
     {{true, "\r\n{\"enableRawOutput\":true,\"format\":\"Json\"}\r\n", {"\r\n"}, 1},
      {false, "", {"{\"enableRawOutput\":true,\"format\":\"Json\"}\r\n"}}}},
    {"an unfinished object carried into configured mode starts the first line",
     {{false,
       "{\"enableRawOutput\":true,\"format\":\"Json\"} {\"x\"",
       {"{\"enableRawOutput\":true,\"format\":\"Json\"} "}},
      {true, ":1}\r\n", {"{\"x\":1}\r\n"}}}},
};

TEST(ClientInputFramer, CutsBlocksAndLines) {
    for (const auto& c : kFramerCases) {
        SCOPED_TRACE(c.name);
        // The line bound is 1024 and the carry bound 64. Both exceed what the table holds back, 36
        // bytes at most, so lineTooLong must stay false in every step.
        ClientInputFramer framer(1024, 64);
        for (const auto& step : c.steps) {
            framer.push(step.arrival);
            std::vector<std::string> texts;
            // The limit is checked before next is called. With take = 1 the framer is not asked
            // again in configured mode, where it would cut the waiting object as a line and leave
            // nothing for the following unconfigured step.
            while (texts.size() < step.take) {
                auto text = framer.next(step.configured);
                if (!text) {
                    break;
                }
                texts.push_back(*text);
            }
            EXPECT_EQ(texts, step.texts) << "after " << testing::PrintToString(step.arrival);
            EXPECT_FALSE(framer.lineTooLong());
        }
    }
}

TEST(ClientInputFramer, BoundsWhatItHolds) {
    // An unfinished tail past the carry bound is handed out as it is, not held.
    ClientInputFramer carry(1024, 8);
    // 19 bytes, over the carry bound of 8.
    const std::string longTail = "{\"enableRawOutput\":";
    carry.push(longTail);
    EXPECT_EQ(carry.next(false), longTail);
    EXPECT_EQ(carry.pendingBytes(), 0u);

    // A configured client's line past the line bound without CR LF is refused for good.
    ClientInputFramer line(16, 8);
    // Ten bytes are within the bound of 16, so the framer waits; ten more make 20 without CR LF
    // and set lineTooLong, which the late CR LF does not undo.
    line.push("0123456789");
    EXPECT_EQ(line.next(true), std::nullopt);
    EXPECT_FALSE(line.lineTooLong());
    line.push("0123456789");
    EXPECT_EQ(line.next(true), std::nullopt);
    EXPECT_TRUE(line.lineTooLong());
    line.push("\r\n");
    EXPECT_EQ(line.next(true), std::nullopt);

    // A line exactly at the bound still passes.
    ClientInputFramer exact(16, 8);
    // The bound counts the text without its CR LF, so 18 bytes come out here.
    exact.push(std::string(16, 'x'));
    EXPECT_EQ(exact.next(true), std::nullopt);
    exact.push("\r\n");
    EXPECT_EQ(exact.next(true), std::string(16, 'x') + "\r\n");
    EXPECT_FALSE(exact.lineTooLong());
}

} // namespace
} // namespace relay
