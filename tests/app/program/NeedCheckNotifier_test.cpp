/*
 * Checks which system version texts turn the notification rate limit on.
 */
#include "program/NeedCheckNotifier.h"

#include <gtest/gtest.h>

namespace relay {
namespace {

// The rule is a plain substring match on "10.7." with its final point, so "110.7.1" matches from
// its second character while "10.7 (Build" does not.
TEST(NeedCheckNotifier, RateLimitOnlyWhereTheVersionHoldsTenSevenAndAPoint) {
    const struct {
        const char* version;
        bool expected;
    } cases[] = {
        {"Version 10.7.5 (Build 11G63)", true},
        {"10.7.", true},
        {"Version 10.7 (Build 11A511)", false},
        {"10.7", false},
        {"Version 10.8.2", false},
        {"Linux 6.1.0-13-amd64 #1 SMP", false},
        {"110.7.1", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(needCheckNotifier(std::string_view(c.version)), c.expected) << c.version;
    }
    EXPECT_FALSE(operatingSystemVersionString().empty());
}

} // namespace
} // namespace relay
