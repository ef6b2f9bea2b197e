#include "vantrel-monitor/ScreenView.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel::monitor {
namespace {

using nlohmann::json;

// The screen's lines without the escape sequences that end each of them.
std::vector<std::string> lines(const std::string& screen) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t end; (end = screen.find("\x1b[K\n", start)) != std::string::npos;
         start = end + 4) {
        out.push_back(screen.substr(start, end - start));
    }
    return out;
}

// The line after the one that starts with `label`, with it; empty when there is none.
std::pair<std::string, std::string> waveLines(const std::string& screen) {
    auto all = lines(screen);
    for (std::size_t i = 0; i + 1 < all.size(); ++i) {
        if (all[i].rfind("Wave", 0) == 0) {
            return {all[i], all[i + 1]};
        }
    }
    return {};
}

// Characters of a UTF-8 text (every braille cell is one column).
std::size_t cells(const std::string& text) {
    std::size_t n = 0;
    for (unsigned char c : text) {
        n += (c & 0xC0) != 0x80;
    }
    return n;
}

class ScreenWave : public ::testing::TestWithParam<bool> {};

// A known sawtooth with a blink at its middle fills the terminal's width whatever it is, and
// the blink's mark stands halfway along.
TEST_P(ScreenWave, SpansTheTerminalWidthWithTheBlinkMarked) {
    const bool utf8 = GetParam();
    ReadingState state;
    auto now = Clock::now();
    state.startConnection(now);
    for (int i = 0; i < 2048; ++i) {
        state.apply(json{{"rawEeg", (i % 64) * 10 - 320}}, now);
        if (i == 1023) {
            state.apply(json{{"blinkStrength", 80}}, now);
        }
    }
    ScreenView view(utf8);
    for (int width : {60, 132}) {
        SCOPED_TRACE(width);
        auto [trace, marks] = waveLines(view.renderScreen(state, "t", "s", now, width));
        ASSERT_FALSE(trace.empty());
        EXPECT_EQ(cells(trace), static_cast<std::size_t>(width - 1)) << trace;
        EXPECT_EQ(trace.find(' ', 12), std::string::npos) << "a full trace has no gap";
        const std::string mark = utf8 ? "\u25B2" : "^";
        auto at = marks.find(mark);
        ASSERT_NE(at, std::string::npos) << marks;
        EXPECT_EQ(marks.find(mark, at + 1), std::string::npos) << "one blink, one mark";
        const double along = static_cast<double>(at - 12) / static_cast<double>(width - 13);
        EXPECT_NEAR(along, 0.5, 0.05);
    }
}

INSTANTIATE_TEST_SUITE_P(Monitor, ScreenWave, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Braille" : "Ascii"; });

// The wave does not bridge a lost headset or a new connection, and without raw samples there
// is no wave line at all.
TEST(ScreenWave, StartsAgainAfterALostHeadsetOrANewConnection) {
    ScreenView view(false);
    ReadingState state;
    auto now = Clock::now();
    EXPECT_TRUE(waveLines(view.renderScreen(state, "t", "s", now, 80)).first.empty());
    auto fill = [&] {
        for (int i = 0; i < 100; ++i) {
            state.apply(json{{"rawEeg", i}}, now);
        }
        state.apply(json{{"blinkStrength", 50}}, now);
        EXPECT_EQ(state.trace().samples().size(), 100U);
        EXPECT_EQ(state.trace().blinks().size(), 1U);
    };
    fill();
    state.apply(json{{"poorSignalLevel", -1}}, now);
    EXPECT_TRUE(state.trace().samples().empty());
    EXPECT_TRUE(state.trace().blinks().empty());
    EXPECT_EQ(
        waveLines(view.renderScreen(state, "t", "s", now, 80)).first.find_first_not_of(' ', 12),
        std::string::npos)
        << "the lost headset leaves a blank wave";
    fill();
    state.startConnection(now);
    EXPECT_TRUE(state.trace().samples().empty());
}

} // namespace
} // namespace vantrel::monitor
