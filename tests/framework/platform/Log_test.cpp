#include "platform/Log.h"
#include "platform/NumberFormat.h"
#include "support/LogCapture.h"

#include <clocale>
#include <gtest/gtest.h>

using vantrel::formatFixed6;

TEST(Log, SinkReceivesLinesInOrder) {
    vantrel::test::LogCapture capture;
    vantrel::log("first");
    vantrel::log("second");
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"first", "second"}));
}

TEST(Log, NumbersIgnoreTheLocale) {
    // A decimal-comma locale must not reach records, rows or log lines.
    const char* old = std::setlocale(LC_NUMERIC, nullptr);
    const std::string saved = old ? old : "C";
    const bool haveComma = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
    EXPECT_EQ(formatFixed6(1.5), "1.500000");
    EXPECT_EQ(formatFixed6(1734516238.25), "1734516238.250000");
    EXPECT_EQ(formatFixed6(-0.0000004), "-0.000000");
    EXPECT_EQ(vantrel::formatInt(-32768), "-32768");
    std::setlocale(LC_NUMERIC, saved.c_str());
    if (!haveComma) {
        GTEST_LOG_(INFO) << "de_DE.UTF-8 not installed; formatting checked in the C locale only";
    }
}
