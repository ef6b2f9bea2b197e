/*
 * Runs isValidUtf8 over a table of well-formed and malformed byte strings, the empty string
 * counting as valid.
 */
#include "platform/Utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vantrel {
namespace {

TEST(IsValidUtf8, RejectsMalformedSequences) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", true},
        {"plain ascii\r\n", true},
        {"\xC3\xA9t\xC3\xA9", true},
        {"\xE2\x82\xAC", true},
        {"\xF0\x9F\x98\x80", true},
        {"\xFF", false},
        {"\xC3\x28", false},
        {"\xC0\xAF", false},         // overlong "/"
        {"\xE0\x80\xAF", false},     // overlong
        {"\xED\xA0\x80", false},     // surrogate
        {"\xF4\x90\x80\x80", false}, // past U+10FFFF
        {"\xE2\x82", false},         // cut short
        {"\x80", false},
    };
    for (const auto& [bytes, expected] : cases) {
        // PrintToString escapes the bytes, so a failing malformed case can still be read in the
        // test output.
        EXPECT_EQ(isValidUtf8(bytes), expected) << testing::PrintToString(bytes);
    }
}

} // namespace
} // namespace vantrel
