#include "decoder/BlinkDetector.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vantrel {
namespace {

// A run of `count` samples of `value` at signal quality `quality`.
struct Run {
    int value;
    int count;
    int quality = 0;
};

// (1-based call number, strength) of every call that reported a blink.
using Reports = std::vector<std::pair<int, int>>;

Reports feed(BlinkDetector& detector, const std::vector<Run>& runs) {
    Reports reports;
    int call = 0;
    for (const Run& run : runs) {
        for (int n = 0; n < run.count; ++n) {
            ++call;
            const int s = detector.detectBlinkWithPoorSignalEegValue(run.quality, run.value);
            if (s != 0) {
                reports.emplace_back(call, s);
            }
        }
    }
    return reports;
}

struct BlinkCase {
    std::string name;
    std::vector<Run> runs;
    Reports expected;
};

void PrintTo(const BlinkCase& c, std::ostream* os) {
    *os << c.name;
}

class BlinkCases : public ::testing::TestWithParam<BlinkCase> {};

TEST_P(BlinkCases, ReportsExactlyTheExpectedBlinks) {
    BlinkDetector detector;
    EXPECT_EQ(feed(detector, GetParam().runs), GetParam().expected);
    EXPECT_EQ(detector.state(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    BlinkDetector, BlinkCases,
    ::testing::Values(
        // 600 + 20 + 20 + 26: the 26th sample at rest ends the candidate; 700 / 16 = 43.
        BlinkCase{"UpThenDown", {{0, 600}, {400, 20}, {-300, 20}, {0, 200}}, {{666, 43}}},
        // A negative-first excursion ends at the second sample at rest (v <= 32).
        BlinkCase{"DownThenUp", {{0, 600}, {-300, 20}, {400, 20}, {0, 200}}, {{642, 43}}},
        BlinkCase{"JustOverThresholds", {{0, 600}, {300, 20}, {-210, 20}, {0, 200}}, {{666, 31}}},
        BlinkCase{"LongerFirstLobe", {{0, 600}, {400, 60}, {-300, 20}, {0, 200}}, {{706, 43}}},
        BlinkCase{"InsideTheFirstWindow", {{0, 100}, {400, 20}, {-300, 20}, {0, 1000}}, {}},
        BlinkCase{"FirstLobeTooLong", {{0, 600}, {400, 130}, {-300, 20}, {0, 300}}, {}},
        BlinkCase{"CrossingTooLate", {{0, 600}, {400, 10}, {0, 50}, {-300, 20}, {0, 300}}, {}},
        BlinkCase{
            "ReturnTo100IsTooShort", {{0, 600}, {400, 20}, {-300, 20}, {100, 30}, {0, 300}}, {}},
        // Strength 4096..4111 wraps to 0 in its low 8 bits: reported as no blink.
        BlinkCase{"StrengthWrapsToZero", {{0, 600}, {2400, 20}, {-1700, 20}, {0, 300}}, {}},
        // Five gated calls restart the fill: 511 more calls return 0, the blink is lost.
        BlinkCase{"GatedDuringBlink",
                  {{0, 600}, {400, 10}, {400, 5, 60}, {400, 5}, {-300, 20}, {0, 600}},
                  {}},
        BlinkCase{"QualityFiftyDoesNotGate",
                  {{0, 600}, {400, 10}, {400, 5, 50}, {400, 5}, {-300, 20}, {0, 200}},
                  {{666, 43}}},
        BlinkCase{"QualityFiftyOneGates",
                  {{0, 600}, {400, 10}, {400, 5, 51}, {400, 5}, {-300, 20}, {0, 200}},
                  {}},
        // A negative excursion held for longer than the 16-bit marks could count: no
        // out-of-window read, no report, and the next blink is found again.
        BlinkCase{"EndlessExcursionThenBlink",
                  {{0, 600}, {400, 20}, {-300, 40000}, {0, 600}, {400, 20}, {-300, 20}, {0, 200}},
                  {{600 + 20 + 40000 + 600 + 20 + 20 + 26, 43}}}),
    [](const auto& info) { return info.param.name; });

TEST(BlinkDetector, GateKeepsWindowAndRestartsFill) {
    BlinkDetector detector;
    for (int n = 1; n <= 600; ++n) {
        detector.detectBlinkWithPoorSignalEegValue(0, n);
    }
    EXPECT_EQ(detector.bufferCounter(), 512);
    EXPECT_EQ(detector.sampleAt(511), 600);
    EXPECT_EQ(detector.sampleAt(0), 600 - 511);
    // A gated sample is not stored, and the window keeps its contents.
    EXPECT_EQ(detector.detectBlinkWithPoorSignalEegValue(51, 12345), 0);
    EXPECT_EQ(detector.bufferCounter(), 0);
    EXPECT_EQ(detector.sampleAt(511), 600);
    // Only 511 calls fill again; the state machine runs on the 512th.
    for (int n = 0; n < 511; ++n) {
        detector.detectBlinkWithPoorSignalEegValue(0, 0);
    }
    EXPECT_EQ(detector.bufferCounter(), 511);
    detector.detectBlinkWithPoorSignalEegValue(0, 400);
    EXPECT_EQ(detector.bufferCounter(), 512);
    EXPECT_EQ(detector.state(), 1u);
}

} // namespace
} // namespace vantrel
