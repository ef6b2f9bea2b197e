#include "vantrel-monitor/Sparkline.h"

#include <gtest/gtest.h>

namespace vantrel::monitor {
namespace {

/// A triangle wave from -300 to 300 in steps of 100: -300 -200 ... 300 200 ... -200, repeated.
RawTrace triangle(std::size_t samples, std::size_t capacity = 2048) {
    RawTrace trace(capacity);
    const int period[] = {-300, -200, -100, 0, 100, 200, 300, 200, 100, 0, -100, -200};
    for (std::size_t i = 0; i < samples; ++i) {
        trace.addSample(period[i % 12]);
    }
    return trace;
}

TEST(Sparkline, AsciiTraceFollowsTheMeanOfEachCellAtTwoWidths) {
    const auto trace = triangle(12);
    // One sample a cell: the wave itself, scaled to five levels; the rest stays blank.
    EXPECT_EQ(renderSparkline(trace, 16, false).trace, "__.-~\'\'\'~-._    ");
    // Two samples a cell: each cell's mean.
    EXPECT_EQ(renderSparkline(trace, 6, false).trace, "_-~\'-.");
}

TEST(Sparkline, BrailleCellsSpanEachColumnsLowestToHighestSample) {
    RawTrace trace;
    for (int v : {0, 0, 1000, 1000}) {
        trace.addSample(v);
    }
    // Two cells of two columns, one sample a column: bottom dots, then top dots.
    EXPECT_EQ(renderSparkline(trace, 2, true).trace, "\u28C0\u2809");
    // One cell of two columns, two samples a column.
    EXPECT_EQ(renderSparkline(trace, 1, true).trace, "\u2848");

    RawTrace spread;
    for (int v : {0, 1000, 0, 1000}) {
        spread.addSample(v);
    }
    // Each column holds both extremes: all eight dots.
    EXPECT_EQ(renderSparkline(spread, 1, true).trace, "\u28FF");
}

TEST(Sparkline, BlinksAreMarkedWhereTheyArrivedAndScrollOutWithTheirSamples) {
    auto trace = triangle(4, 8);
    trace.addBlink(); // at sample 3
    EXPECT_EQ(renderSparkline(trace, 8, false).marks, "   ^");
    EXPECT_EQ(renderSparkline(trace, 8, true).marks, " \u25B2");
    for (int i = 0; i < 4; ++i) {
        trace.addSample(0);
    }
    EXPECT_EQ(trace.blinks(), std::vector<std::size_t>{3});
    trace.addSample(0); // the ring drops sample 0: the blink moves left
    EXPECT_EQ(trace.blinks(), std::vector<std::size_t>{2});
    for (int i = 0; i < 3; ++i) {
        trace.addSample(0);
    }
    EXPECT_TRUE(trace.blinks().empty());
    EXPECT_EQ(renderSparkline(trace, 8, false).marks, "");
}

TEST(Sparkline, KeepsTheLastSamplesInOrder) {
    const auto trace = triangle(3000, 2048);
    const auto samples = trace.samples();
    ASSERT_EQ(samples.size(), 2048u);
    EXPECT_EQ(samples.front(), triangle(952 + 1).samples().back());
    EXPECT_EQ(samples.back(), triangle(3000).samples().back());
    EXPECT_EQ(renderSparkline(RawTrace{}, 10, true).trace, std::string(10, ' '));
}

} // namespace
} // namespace vantrel::monitor
