/*
 * Checks parseNumber in its two extents, at the limits of integer types and under a decimal-comma
 * locale. Text that does not qualify gives nullopt, not zero or a clamped value.
 */
#include "platform/NumberParse.h"

#include <clocale>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>

using vantrel::NumberExtent;
using vantrel::parseNumber;

TEST(NumberParse, WholeTextOrLeadingNumber) {
    // A command-line value must be the whole text; a stored setting is read from its start,
    // after blanks and one '+'.
    struct Case {
        std::string text;
        std::optional<double> whole;
        std::optional<double> leading;
    };
    const std::optional<double> none;
    // For example, " \t+2.5 s" fails as a whole text, but read from its start it skips the blanks
    // and the plus and stops after 2.5. A second plus or a leading newline is not skipped, so
    // "++1" and "\n1" fail both ways.
    const Case cases[] = {
        {"0", 0, 0},      {"2.5", 2.5, 2.5},   {"-1.25", -1.25, -1.25},  {"1e3", 1000, 1000},
        {"", none, none}, {"   ", none, none}, {" 2", none, 2},          {"2 ", none, 2},
        {"2s", none, 2},  {"+2", none, 2},     {" \t+2.5 s", none, 2.5}, {"++1", none, none},
        {"2,5", none, 2}, {"x7", none, none},  {"\n1", none, none},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseNumber<double>(c.text), c.whole) << "'" << c.text << "'";
        EXPECT_EQ(parseNumber<double>(c.text, NumberExtent::Leading), c.leading)
            << "'" << c.text << "'";
    }
}

TEST(NumberParse, IntegersMustFitTheirType) {
    EXPECT_EQ(parseNumber<unsigned>("65535"), 65535u);
    EXPECT_EQ(parseNumber<unsigned>("-1"), std::nullopt);
    EXPECT_EQ(parseNumber<unsigned>("1.5"), std::nullopt);
    // This is 2^64 - 1, the largest value that fits; one more must be refused rather than wrap to
    // 0.
    EXPECT_EQ(parseNumber<std::uint64_t>("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(parseNumber<std::uint64_t>("18446744073709551616"), std::nullopt);
    EXPECT_EQ(parseNumber<int>("-32768"), -32768);
}

TEST(NumberParse, DecimalPointWhateverTheLocale) {
    const char* old = std::setlocale(LC_NUMERIC, nullptr);
    // Copied because a later setlocale call may overwrite the string that old points to.
    const std::string saved = old ? old : "C";
    // When the locale is missing, setlocale returns null and changes nothing, so the checks below
    // still run in the current one.
    const bool haveComma = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
    EXPECT_EQ(parseNumber<double>("1.5"), 1.5);
    EXPECT_EQ(parseNumber<double>("1,5"), std::nullopt);
    std::setlocale(LC_NUMERIC, saved.c_str());
    if (!haveComma) {
        GTEST_LOG_(INFO) << "de_DE.UTF-8 not installed; parsing checked in the C locale only";
    }
}
