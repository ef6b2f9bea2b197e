#include "platform/StringBoolValue.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vantrel {
namespace {

// A client's enableRawOutput text and a property list's string are read by this one rule.
TEST(StringBoolValue, ReadsLikeThePlatformStringClass) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"true", true},
        {"TRUE", true},
        {"yes", true},
        {"Y", true},
        {"t", true},
        {"1", true},
        {"9", true},
        {"+0001", true},
        {"-5", true},
        {" \t 7", true},
        {"\xC2\xA0yes", true},
        {"false", false},
        {"no", false},
        {"0", false},
        {"000", false},
        {"", false},
        {"  ", false},
        {"+", false},
        {"x1", false},
        {"\n1", false},
        {"0x1", false},
        {"--1", false},
        // Written by hand into a property list.
        {"YES", true},
        {"NO", false},
        {"  y", true},
        {"007", true},
        {"+0", false},
        {"maybe", false},
        {"\xE3\x80\x80T", true},
        {"\r\nyes", false},
        {"\v1", false},
        {"\xFF"
         "1",
         false},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(stringBoolValue(text), expected) << '"' << text << '"';
    }
}

} // namespace
} // namespace vantrel
