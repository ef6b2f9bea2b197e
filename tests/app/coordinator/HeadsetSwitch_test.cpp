// The user's choice of another headset while a client is served: the open port is let go as
// the relay's own close and the chosen headset serves at once, with no failure and no word
// of a headset change.

#include "CoordinatorFixture.h"

#include <algorithm>
#include <regex>

namespace relay::test {
namespace {

using namespace std::chrono_literals;

// Whether the last attention value in `text` satisfies `belongs`.
template <class Pred> bool lastAttention(const std::string& text, Pred belongs) {
    static const std::regex attention("\"attention\":(\\d+)");
    std::optional<int> last;
    for (std::sregex_iterator it(text.begin(), text.end(), attention), end; it != end; ++it) {
        last = std::stoi((*it)[1]);
    }
    return last && belongs(*last);
}

class HeadsetSwitch : public CoordinatorFixture {};

TEST_F(HeadsetSwitch, TheChosenHeadsetServesAtOnceWithoutAFailureOrAWarning) {
    auto& calm = addHeadset("LumoPulseMobile-A");
    auto& keen = addHeadset("LumoPulseMobile-B");
    vantrel::StreamOptions low;
    low.attention = 10;
    vantrel::StreamOptions high;
    high.attention = 90;
    calm.startStreaming(low);
    keen.startStreaming(high);
    startRelay();
    auto client = connectClient();
    ASSERT_TRUE(runMainUntil([&] { return app->headsetPortName() == "LumoPulseMobile-A"; }));
    ASSERT_TRUE(receiveWhileRunning(
        *client,
        [](const std::string& text) { return lastAttention(text, [](int v) { return v < 50; }); },
        10s));
    const auto mark = front.calls().size();

    app->switchHeadset("tty.LumoPulseMobile-B",
                       [this] { manager->setOnlyDevice("LumoPulseMobile-B"); });
    client->clear();
    EXPECT_TRUE(receiveWhileRunning(
        *client,
        [](const std::string& text) { return lastAttention(text, [](int v) { return v > 50; }); },
        10s));
    EXPECT_EQ(app->headsetPortName(), "LumoPulseMobile-B");
    ASSERT_EQ(manager->availablePorts().size(), 1u);
    EXPECT_EQ(app->serialPort()->getSerialPortArray(),
              std::vector<std::string>{(devices.path() / "tty.LumoPulseMobile-B").string()});
    runMainFor(100ms);
    const auto calls = callsSince(mark);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "image exclamation_red"), 0);
    EXPECT_TRUE(std::none_of(calls.begin(), calls.end(), [](const std::string& call) {
        return call.starts_with("notification");
    })) << ::testing::PrintToString(calls);
    EXPECT_FALSE(client->closedByPeer());
    calm.stopStreaming();
    keen.stopStreaming();
}

} // namespace
} // namespace relay::test
