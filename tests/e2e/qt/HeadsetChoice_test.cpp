// The preferences' Headset page of the desktop program on a real X server and session bus:
// the user chooses another headset with the keyboard, and the readings come from it at once,
// without a warning.

#include "DesktopFakes.h"
#include "support/LoopbackClient.h"
#include "support/QtWait.h"
#include "support/TestWorld.h"
#include "support/Xdotool.h"

#include <QDBusConnection>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

namespace relay::e2e {
namespace {

using namespace vantrel::relayworld;
using namespace vantrel::test;
using namespace std::chrono_literals;
using vantrel::test::pumpUntil;
using vantrel::test::TestWorld;

// The attention values of the records in `text`.
std::vector<int> attentionValues(const std::string& text) {
    static const std::regex attention("\"attention\":(\\d+)");
    std::vector<int> values;
    for (std::sregex_iterator it(text.begin(), text.end(), attention), end; it != end; ++it) {
        values.push_back(std::stoi((*it)[1]));
    }
    return values;
}

// Two virtual headsets told apart by their attention, the relay pinned to the first in
// relay.conf; the second is chosen on the page.
TEST(HeadsetChoice, ASecondHeadsetChosenOnThePageServesAtOnceWithoutAWarning) {
    if (std::getenv("VANTREL_DESKTOP_SESSION") == nullptr || std::getenv("DISPLAY") == nullptr ||
        !xdotoolAvailable()) {
        GTEST_SKIP() << "needs the desktop session of this test program and xdotool";
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    FakeStatusNotifierWatcher watcher;
    FakeNotificationServer notifications;
    ASSERT_TRUE(watcher.start(bus));
    ASSERT_TRUE(notifications.start(bus));
    TestWorld world{"vantrel-relay-qt", {"QT_QPA_PLATFORM=xcb"}};
    auto calm = world.launchSim({"--name", "LumoPulseMobile-A", "--attention", "10"});
    auto keen =
        world.launchSim({"--name", "LumoPulseMobile-B", "--attention", "90", "--seed", "2"});
    std::filesystem::create_directories(world.settingsDir());
    std::ofstream(world.settingsDir() / "relay.conf") << "# my lab\nheadset = LumoPulseMobile-A\n";
    auto& relay = world.startRelay({"--verbose"});
    ASSERT_TRUE(pumpUntil([&] { return !watcher.items().isEmpty(); }, 30s)) << relay.stderrText();
    StatusItemReader item(bus, watcher.items().front());

    LoopbackClient client(world.port());
    ASSERT_TRUE(client.configure(false));
    const auto attentionFrom = [&client](auto belongs) {
        return client.readUntil(
            [&](const std::string& text) {
                const auto values = attentionValues(text);
                return !values.empty() && belongs(values.back());
            },
            30s);
    };
    ASSERT_TRUE(attentionFrom([](int v) { return v < 50; })) << relay.stderrText();

    // The menu's Preferences entry, then the page and its list from the keyboard: the list
    // holds Automatic, then the two headsets in name order.
    const auto menu = item.menu();
    ASSERT_TRUE(menu);
    for (const auto& entry : *menu) {
        if (entry.label == QStringLiteral("_Preferences…")) {
            ASSERT_TRUE(item.click(entry.id));
        }
    }
    const auto window = [&relay] { return visibleWindow(relay.pid(), "Preferences"); };
    ASSERT_TRUE(pumpUntil([&] { return !window().empty(); }, 20s)) << relay.stderrText();
    xdotool("windowfocus --sync " + window() + " key alt+h alt+p Down Down Return");
    ASSERT_TRUE(
        relay.waitForStderr("Headset chosen in the preferences: tty.LumoPulseMobile-B", 20s))
        << relay.stderrText();
    client.clear();
    EXPECT_TRUE(attentionFrom([](int v) { return v > 50; })) << relay.stderrText();
    std::ifstream conf(world.settingsDir() / "relay.conf");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(conf), {}),
              "# my lab\nheadset = LumoPulseMobile-B\n");

    // The client's going brings the idle notice: whatever the relay posted before it, the
    // server has by then.
    const auto before = notifications.received().size();
    client.close();
    ASSERT_TRUE(pumpUntil([&] { return notifications.received().size() > before; }))
        << relay.stderrText();
    for (const auto& notice : notifications.received()) {
        EXPECT_NE(notice.summary, QStringLiteral("Warning")) << notice.body.toStdString();
    }
    EXPECT_EQ(relay.stderrCount("Now reading headset"), 0u) << relay.stderrText();

    relay.signal(SIGTERM);
    EXPECT_EQ(relay.waitExit(10s), std::optional<int>(0)) << relay.stderrText();
}

} // namespace
} // namespace relay::e2e
