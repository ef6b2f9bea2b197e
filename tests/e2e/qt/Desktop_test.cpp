// The desktop program on a real X server and a real session bus: a panel's tray host (a
// StatusNotifierWatcher) receives its status item, reads the menu through dbusmenu and
// clicks it; a notification server receives its notifications and expires them.

#include "DesktopFakes.h"
#include "platform/ExitStatus.h"
#include "support/LoopbackClient.h"
#include "support/TestWorld.h"
#include "support/Xdotool.h"

#include <QCoreApplication>
#include <QDBusConnection>

#include "support/QtWait.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sys/wait.h>
#include <unistd.h>

namespace relay::e2e {
namespace {

using namespace vantrel::relayworld;
using namespace vantrel::test;
using vantrel::test::TestWorld;
using namespace std::chrono_literals;

std::string desktopMissing; // why the tests cannot run here, if they cannot

using vantrel::test::pumpUntil;

// The program `tool` as PATH finds it.
std::optional<std::filesystem::path> programOnPath(const std::string& tool);
bool onPath(const std::string& tool);

// The four status icons, told apart by their mean colour.
class IconColours {
public:
    IconColours() {
        for (const char* name :
             {"status_idle", "hourglass", "status_connected", "exclamation_red"}) {
            QImage image(QString::fromStdString(std::string(VANTREL_RESOURCE_DIR) + "/icons/" +
                                                name + ".png"));
            references_.emplace_back(name, meanColour(image));
        }
    }
    // The icon whose colour `image` is closest to.
    std::string nearest(const QImage& image) const {
        if (image.isNull()) {
            return "none";
        }
        const auto colour = meanColour(image);
        std::string best = "none";
        double bestDistance = 1e9;
        for (const auto& [name, reference] : references_) {
            double distance = 0;
            for (int c = 0; c < 3; ++c) {
                distance += (colour[c] - reference[c]) * (colour[c] - reference[c]);
            }
            if (distance < bestDistance) {
                bestDistance = distance;
                best = name;
            }
        }
        return best;
    }

private:
    std::vector<std::pair<std::string, std::array<double, 3>>> references_;
};

class Desktop : public ::testing::Test {
protected:
    void SetUp() override {
        if (!desktopMissing.empty()) {
            GTEST_SKIP() << desktopMissing;
        }
    }

    ChildProcess& startRelay() {
        // The link's notices (failed attempts among them) are debug lines.
        auto& relay = world.startRelay({"--verbose"});
        port = world.port();
        return relay;
    }

    // The status item once the watcher has it.
    std::unique_ptr<StatusItemReader> waitForItem(ChildProcess& relay) {
        if (!pumpUntil([&] { return !watcher.items().isEmpty(); }, 30s)) {
            ADD_FAILURE() << "no status item registered\n" << relay.stderrText();
            return nullptr;
        }
        return std::make_unique<StatusItemReader>(bus, watcher.items().front());
    }

    bool iconBecomes(const StatusItemReader& item, const std::string& icon) {
        return pumpUntil([&] { return colours.nearest(item.iconPixmap()) == icon; });
    }

    // Writes what the notification server received as `name`.txt in $VANTREL_SCREENSHOT_DIR,
    // for a person to read beside the pictures; without that variable nothing is written.
    void keepRecord(const std::string& name) const {
        const char* folder = std::getenv("VANTREL_SCREENSHOT_DIR");
        if (folder == nullptr) {
            return;
        }
        std::ofstream out(std::string(folder) + "/" + name + ".txt");
        for (const auto& n : notifications.received()) {
            out << "Notify id " << n.id << " urgency " << n.urgency << ": "
                << n.summary.toStdString() << " | " << n.body.toStdString() << " | actions ["
                << n.actions.join(QStringLiteral(", ")).toStdString() << "]\n";
        }
        for (const auto id : notifications.closeCalls()) {
            out << "CloseNotification " << id << "\n";
        }
    }

    int countSummary(const QString& summary) const {
        return static_cast<int>(std::count_if(notifications.received().begin(),
                                              notifications.received().end(),
                                              [&](const auto& n) { return n.summary == summary; }));
    }

    QDBusConnection bus = QDBusConnection::sessionBus();
    // No system bus here (the world gives none): sleep and wake are another test's.
    TestWorld world{"vantrel-relay-qt", {"QT_QPA_PLATFORM=xcb"}};
    FakeStatusNotifierWatcher watcher;
    FakeNotificationServer notifications;
    IconColours colours;
    std::uint16_t port = 0;
};

TEST_F(Desktop, TrayFollowsTheHeadsetUnpluggedAndBack) {
    ASSERT_TRUE(watcher.start(bus));
    ASSERT_TRUE(notifications.start(bus));
    auto sim = world.launchSim();
    auto* relay = &startRelay();
    auto item = waitForItem(*relay);
    ASSERT_TRUE(item);
    // What a panel hears of each change: it reads again only what it is told has changed.
    const auto dbusMonitor = programOnPath("dbus-monitor");
    ASSERT_TRUE(dbusMonitor) << "needs dbus-monitor (package dbus-bin)";
    auto monitor =
        world.launch(*dbusMonitor,
                     {"--session", "type='signal',interface='org.kde.StatusNotifierItem'",
                      "type='signal',interface='com.canonical.dbusmenu'"},
                     SIGTERM);
    const auto heard = [&](const std::string& text) {
        return pumpUntil([&] { return monitor->stdoutText().find(text) != std::string::npos; });
    };
    ASSERT_TRUE(heard("member=NameLost")) << "the monitor listens from here on";

    // The start: idle icon, the menu of the status table, the welcome notification.
    ASSERT_TRUE(iconBecomes(*item, "status_idle")) << relay->stderrText();
    EXPECT_EQ(item->itemProperty("Title").toString(), QStringLiteral("Vantrel Relay"));
    EXPECT_EQ(item->itemProperty("Id").toString(), QStringLiteral("vantrel-relay"));
    EXPECT_EQ(item->itemProperty("Category").toString(), QStringLiteral("ApplicationStatus"));
    EXPECT_EQ(item->itemProperty("ItemIsMenu"), QVariant(false)) << "a left click activates";
    EXPECT_EQ(item->itemProperty("Status").toString(), QStringLiteral("Active"));
    EXPECT_EQ(item->itemProperty("IconName").toString(), QStringLiteral("status_idle"));
    EXPECT_EQ(colours.nearest(item->iconPixmap("AttentionIconPixmap")), "exclamation_red");
    EXPECT_EQ(item->toolTip(), std::pair(QStringLiteral("No application connected"),
                                         QStringLiteral("Headset: not found")));
    auto menu = item->menu();
    ASSERT_TRUE(menu);
    std::vector<QString> labels;
    for (const auto& entry : *menu) {
        labels.push_back(entry.separator ? QStringLiteral("-") : entry.label);
    }
    // A panel shows the mnemonics the dbusmenu labels mark with "_".
    EXPECT_EQ(labels, (std::vector<QString>{"No application connected", "Headset: not found",
                                            "_Reconnect headset", "-", "_Preferences…",
                                            "Show _signal", "-", "S_upport site", "Report a _bug",
                                            "_Check for updates", "-", "_Quit Vantrel Relay"}));
    EXPECT_FALSE((*menu)[0].enabled);
    EXPECT_FALSE((*menu)[1].enabled);
    EXPECT_FALSE((*menu)[2].visible);
    ASSERT_TRUE(pumpUntil([&] { return countSummary("Welcome to Vantrel Relay") == 1; }));
    EXPECT_EQ(notifications.received().front().appName, QStringLiteral("Vantrel Relay"));
    EXPECT_TRUE(notifications.received().front().hasImage);

    // A client brings the headset in.
    LoopbackClient client(port);
    ASSERT_TRUE(client.configure(true));
    ASSERT_TRUE(iconBecomes(*item, "status_connected")) << relay->stderrText();
    menu = item->menu();
    ASSERT_TRUE(menu);
    EXPECT_EQ((*menu)[0].label, QStringLiteral("Application connected"));
    EXPECT_EQ((*menu)[1].label, QStringLiteral("Headset: connected"));
    EXPECT_FALSE((*menu)[2].visible);
    EXPECT_EQ(item->toolTip(), std::pair(QStringLiteral("Application connected"),
                                         QStringLiteral("Headset: connected")));
    EXPECT_TRUE(heard("member=ItemsPropertiesUpdated")) << monitor->stdoutText();
    EXPECT_TRUE(heard("string \"Application connected\"")) << monitor->stdoutText();
    EXPECT_TRUE(heard("member=NewIcon")) << monitor->stdoutText();
    EXPECT_TRUE(heard("member=NewToolTip")) << monitor->stdoutText();

    // Unplugged: red, reconnect offered, one warning.
    sim.reset();
    ASSERT_TRUE(iconBecomes(*item, "exclamation_red")) << relay->stderrText();
    ASSERT_TRUE(pumpUntil([&] {
        menu = item->menu();
        return menu && (*menu)[2].visible;
    }));
    ASSERT_TRUE(pumpUntil([&] { return countSummary("Warning") == 1; })) << relay->stderrText();
    EXPECT_TRUE(pumpUntil([&] {
        return item->itemProperty("Status").toString() == QStringLiteral("NeedsAttention");
    }));
    EXPECT_TRUE(heard("string \"NeedsAttention\"")) << monitor->stdoutText();
    EXPECT_TRUE(heard("member=LayoutUpdated")) << "the reconnect entry came";

    // Back again, reconnected from the menu while it offers it (the retries run on as well).
    sim = world.launchSim();
    menu = item->menu();
    ASSERT_TRUE(menu);
    if ((*menu)[2].visible) {
        EXPECT_TRUE(item->click((*menu)[2].id));
    }
    ASSERT_TRUE(iconBecomes(*item, "status_connected")) << relay->stderrText();
    ASSERT_TRUE(pumpUntil([&] {
        menu = item->menu();
        return menu && !(*menu)[2].visible;
    }));
    EXPECT_EQ(item->itemProperty("Status").toString(), QStringLiteral("Active"));
    EXPECT_TRUE(heard("string \"Active\"")) << monitor->stdoutText();

    relay->signal(SIGTERM);
    EXPECT_EQ(relay->waitExit(10s), std::optional<int>(0)) << relay->stderrText();
}

// Switched off, notifications never reach the server, and the log still has every one.
TEST_F(Desktop, NotificationsSwitchedOffAreOnlyLogged) {
    world.setDefaultsBool("showNotifications", false);
    ASSERT_TRUE(watcher.start(bus));
    ASSERT_TRUE(notifications.start(bus));
    auto* relay = &startRelay();
    auto item = waitForItem(*relay);
    ASSERT_TRUE(item);
    EXPECT_TRUE(pumpUntil([&] {
        return relay->stderrCount("Notification: Welcome to Vantrel Relay") == 1;
    })) << relay->stderrText();
    LoopbackClient client(port);
    ASSERT_TRUE(client.configure(false));
    EXPECT_TRUE(iconBecomes(*item, "exclamation_red")) << relay->stderrText();
    EXPECT_TRUE(pumpUntil([&] { return relay->stderrCount("Notification: Warning") == 1; }))
        << relay->stderrText();
    EXPECT_EQ(relay->stderrCount("(not shown: notifications are switched off)"),
              relay->stderrCount("Notification: "))
        << relay->stderrText();
    // The relay answers this after anything it sent the server before.
    ASSERT_TRUE(item->menu());
    QCoreApplication::processEvents();
    EXPECT_TRUE(notifications.received().empty());
    relay->signal(SIGTERM);
    EXPECT_EQ(relay->waitExit(10s), std::optional<int>(0)) << relay->stderrText();
}

TEST_F(Desktop, LateTrayHostAndNotificationServerGetEverythingAndWarningsWaitTillTheyGo) {
    auto* relay = &startRelay();
    // A panel that starts a few seconds after the relay, as at login.
    const auto late = std::chrono::steady_clock::now() + 3s;
    pumpUntil([&] { return std::chrono::steady_clock::now() >= late; }, 5s);
    ASSERT_TRUE(watcher.start(bus));
    ASSERT_TRUE(notifications.start(bus));
    auto item = waitForItem(*relay);
    ASSERT_TRUE(item);
    EXPECT_TRUE(iconBecomes(*item, "status_idle"));

    // A client with no headset anywhere: the failure reaches the late server.
    auto client = std::make_unique<LoopbackClient>(port);
    ASSERT_TRUE(client->configure(false));
    EXPECT_TRUE(iconBecomes(*item, "exclamation_red")) << relay->stderrText();
    ASSERT_TRUE(pumpUntil([&] { return countSummary("Warning") == 1; })) << relay->stderrText();

    // A second arrival without a headset is the same failure: not told again.
    {
        LoopbackClient second(port);
        ASSERT_TRUE(pumpUntil([&] { return relay->stderrCount("Accepted client") == 2; }))
            << relay->stderrText();
        pumpUntil([] { return false; }, 1s); // time for a warning that must not come
        EXPECT_EQ(countSummary("Warning"), 1) << "the same failure is told once";
    }

    // A failure after another status is news (here a headset that comes, streams and is
    // unplugged), told whichever way the last warning went: expired, dismissed by the user,
    // closed by another call, or closed by the relay once its failure was over.
    const auto nextFailure = [&] {
        auto sim = world.launchSim();
        if (!iconBecomes(*item, "status_connected")) {
            return false;
        }
        sim.reset();
        return iconBecomes(*item, "exclamation_red");
    };
    const auto lastWarning = [&] {
        return std::find_if(notifications.received().rbegin(), notifications.received().rend(),
                            [](const auto& n) { return n.summary == "Warning"; })
            ->id;
    };
    int shown = 1;
    for (const std::uint32_t reason : {1u, 2u, 4u}) {
        SCOPED_TRACE(reason);
        notifications.close(lastWarning(), reason);
        ASSERT_TRUE(nextFailure()) << relay->stderrText();
        EXPECT_TRUE(pumpUntil([&] { return countSummary("Warning") == shown + 1; }))
            << relay->stderrText();
        shown = countSummary("Warning");
    }
    // The relay's own close counts once asked for: the next failure's warning does not wait
    // for a service slow to confirm it.
    const std::uint32_t onScreen = lastWarning();
    notifications.holdCloses(true);
    ASSERT_TRUE(nextFailure()) << relay->stderrText();
    EXPECT_TRUE(pumpUntil([&] { return countSummary("Warning") == shown + 1; }))
        << relay->stderrText();
    EXPECT_EQ(notifications.closeCalls(), std::vector<std::uint32_t>{onScreen});
    notifications.holdCloses(false);

    relay->signal(SIGTERM);
    EXPECT_EQ(relay->waitExit(10s), std::optional<int>(0)) << relay->stderrText();
}

// A panel that comes only after the wait for one is over, when the window already stands in
// for the tray: on the bus (a StatusNotifierWatcher with its host) or on X11 (trayer, a real
// XEmbed tray). The icon comes, the window goes.
TEST_F(Desktop, TrayHostThatComesAfterTheWaitStillGetsTheIcon) {
    // trayer first: the watcher, once on the bus, stays there.
    for (const bool onBus : {false, true}) {
        SCOPED_TRACE(onBus ? "StatusNotifierWatcher" : "trayer");
        const auto trayer = programOnPath("trayer");
        if (!onBus && !trayer) {
            ADD_FAILURE() << "needs trayer (package trayer)";
            continue;
        }
        auto* relay = &startRelay();
        ASSERT_TRUE(pumpUntil(
            [&] { return relay->stderrCount("No system tray on this desktop") == 1; }, 30s))
            << relay->stderrText();
        std::unique_ptr<ChildProcess> tray;
        if (onBus) {
            ASSERT_TRUE(watcher.start(bus));
        } else {
            tray = world.launch(*trayer, {"--SetDockType", "true"}, SIGTERM);
        }
        ASSERT_TRUE(pumpUntil(
            [&] { return relay->stderrCount("Status icon shown in the system tray") == 1; }, 30s))
            << relay->stderrText();
        EXPECT_EQ(relay->stderrCount("the status icon replaces the window"), 1u);
        if (onBus) {
            auto item = waitForItem(*relay);
            ASSERT_TRUE(item);
            EXPECT_TRUE(iconBecomes(*item, "status_idle"));
        }
        relay->signal(SIGTERM);
        EXPECT_EQ(relay->waitExit(10s), std::optional<int>(0)) << relay->stderrText();
    }
}

TEST_F(Desktop, FailureWarningOffersItsActionsAndGoesWhenTheFailureEnds) {
    if (!xdotoolAvailable()) {
        GTEST_SKIP() << "needs xdotool to find windows";
    }
    ASSERT_TRUE(watcher.start(bus));
    ASSERT_TRUE(notifications.start(bus));
    auto& relay = startRelay();
    auto item = waitForItem(relay);
    ASSERT_TRUE(item);
    ASSERT_TRUE(pumpUntil([&] { return countSummary("Welcome to Vantrel Relay") == 1; }));
    EXPECT_EQ(notifications.received().front().urgency, 0);
    EXPECT_TRUE(notifications.received().front().actions.isEmpty());

    // No headset anywhere: a critical warning with its two actions.
    auto client = std::make_unique<LoopbackClient>(port);
    ASSERT_TRUE(client->configure(false));
    ASSERT_TRUE(pumpUntil([&] { return countSummary("Warning") == 1; })) << relay.stderrText();
    const ReceivedNotification warning = notifications.received().back();
    EXPECT_EQ(warning.urgency, 2);
    EXPECT_EQ(warning.actions,
              (QStringList{"reconnect", "Reconnect", "troubleshooting", "Troubleshooting"}));

    // Each action does what the menu and the window do.
    EXPECT_EQ(visibleWindow(relay.pid(), "Preferences"), "");
    notifications.invoke(warning.id, QStringLiteral("troubleshooting"));
    EXPECT_TRUE(pumpUntil([&] { return !visibleWindow(relay.pid(), "Preferences").empty(); }))
        << relay.stderrText();
    EXPECT_TRUE(relay.waitForStderr("Notification action chosen: troubleshooting", 10s));
    EXPECT_TRUE(notifications.closeCalls().empty()) << "still failing: the warning stays";

    // The headset comes and the warning's reconnect brings it in (the retries would too):
    // the failure is over, and its warning is closed (the service is slow to confirm it here).
    notifications.holdCloses(true);
    auto sim = world.launchSim();
    notifications.invoke(warning.id, QStringLiteral("reconnect"));
    EXPECT_TRUE(relay.waitForStderr("Notification action chosen: reconnect", 10s));
    ASSERT_TRUE(iconBecomes(*item, "status_connected")) << relay.stderrText();
    EXPECT_TRUE(pumpUntil([&] { return !notifications.closeCalls().empty(); }));
    EXPECT_EQ(notifications.closeCalls(), std::vector<std::uint32_t>{warning.id});
    // A button clicked before the service took the warning away still counts.
    notifications.invoke(warning.id, QStringLiteral("troubleshooting"));
    EXPECT_TRUE(pumpUntil([&] {
        return relay.stderrCount("Notification action chosen: troubleshooting") == 2;
    })) << relay.stderrText();
    notifications.holdCloses(false);

    // The client leaves: a low idle notice.
    const auto before = notifications.received().size();
    client.reset();
    ASSERT_TRUE(pumpUntil([&] { return notifications.received().size() > before; }))
        << relay.stderrText();
    EXPECT_EQ(notifications.received().back().summary, QStringLiteral("Vantrel Relay"));
    EXPECT_EQ(notifications.received().back().urgency, 0);
    keepRecord("notifications");

    relay.signal(SIGTERM);
    EXPECT_EQ(relay.waitExit(10s), std::optional<int>(0)) << relay.stderrText();
}

TEST_F(Desktop, ServerWithoutActionsGetsAWarningWithoutButtons) {
    notifications.setCapabilities({QStringLiteral("body")});
    ASSERT_TRUE(notifications.start(bus));
    auto& relay = startRelay();
    LoopbackClient client(port);
    ASSERT_TRUE(client.configure(false));
    ASSERT_TRUE(pumpUntil([&] { return countSummary("Warning") == 1; })) << relay.stderrText();
    EXPECT_TRUE(notifications.received().back().actions.isEmpty());
    EXPECT_EQ(notifications.received().back().urgency, 2);
}

TEST_F(Desktop, OneRelayPerUserWhicheverProgramStartsFirst) {
    // The desktop program after the headless one: the alert, and no second server.
    auto headless = world.launch(world.program("vantrel-relay"),
                                 {"--port", "0", "--device-dir", world.devices().string()});
    ASSERT_NE(TestWorld::waitForPort(*headless), 0) << headless->stderrText();
    auto desktop = world.launchRelay();
    EXPECT_TRUE(
        desktop->waitForStderr("Alert: Vantrel Relay: Vantrel Relay is already running", 20s))
        << desktop->stderrText();
    EXPECT_TRUE(desktop->running()) << "it waits for the alert to be dismissed";
    EXPECT_EQ(desktop->stderrCount("Listening on port"), 0u);
    EXPECT_EQ(desktop->stderrCount("The running relay has no window to show"), 1u)
        << desktop->stderrText();
    desktop->signal(SIGTERM);
    desktop->waitExit(10s);
    headless->signal(SIGTERM);
    ASSERT_TRUE(headless->waitExit(10s));

    // The headless program after the desktop one ends at once, saying why.
    startRelay();
    auto second = world.launch(world.program("vantrel-relay"),
                               {"--port", "0", "--device-dir", world.devices().string()});
    EXPECT_EQ(second->waitExit(10s), std::optional<int>(vantrel::kExitAnotherRelay));
    EXPECT_NE(second->stderrText().find("another relay"), std::string::npos);
}

// The tray item is no menu: the panel's left click (Activate) opens the signal window, its
// right click (ContextMenu) the status menu where it was clicked.
TEST_F(Desktop, LeftClickOpensTheSignalWindowAndRightClickTheMenu) {
    if (!xdotoolAvailable()) {
        GTEST_SKIP() << "needs xdotool to find windows";
    }
    ASSERT_TRUE(watcher.start(bus));
    auto& relay = startRelay();
    auto item = waitForItem(relay);
    ASSERT_TRUE(item);
    EXPECT_EQ(visibleWindow(relay.pid(), "Signal"), "");
    EXPECT_TRUE(item->clickItem(QStringLiteral("Activate"), 700, 10));
    EXPECT_TRUE(pumpUntil([&] { return !visibleWindow(relay.pid(), "Signal").empty(); }))
        << relay.stderrText();

    // The open menu is a window of its own, without a title.
    const auto windows = [&] {
        const std::string ids =
            xdotool("search --all --onlyvisible --pid " + std::to_string(relay.pid()));
        return std::count(ids.begin(), ids.end(), '\n');
    };
    const auto before = windows();
    EXPECT_TRUE(item->clickItem(QStringLiteral("ContextMenu"), 700, 10));
    EXPECT_TRUE(pumpUntil([&] { return windows() == before + 1; })) << relay.stderrText();

    relay.signal(SIGTERM);
    EXPECT_EQ(relay.waitExit(10s), std::optional<int>(0)) << relay.stderrText();
}

// A panel that quits and starts again knows nothing of the items it had: the relay's
// registers again, and it still shows what the relay is doing.
TEST_F(Desktop, PanelThatRestartsGetsTheItemAgain) {
    ASSERT_TRUE(watcher.start(bus));
    auto& relay = startRelay();
    ASSERT_TRUE(waitForItem(relay));
    watcher.stop(bus);
    ASSERT_TRUE(watcher.start(bus));
    auto item = waitForItem(relay);
    ASSERT_TRUE(item);
    EXPECT_TRUE(iconBecomes(*item, "status_idle"));
    LoopbackClient client(port);
    ASSERT_TRUE(client.configure(false));
    EXPECT_TRUE(pumpUntil([&] {
        return item->itemProperty("Status").toString() == QStringLiteral("NeedsAttention");
    })) << relay.stderrText();
    relay.signal(SIGTERM);
    EXPECT_EQ(relay.waitExit(10s), std::optional<int>(0)) << relay.stderrText();
}

TEST_F(Desktop, SecondStartBringsUpTheRunningRelaysWindowAndEndsWithStatus3) {
    if (!xdotoolAvailable()) {
        GTEST_SKIP() << "needs xdotool to find and dismiss windows";
    }
    ASSERT_TRUE(watcher.start(bus));
    auto& first = startRelay();
    ASSERT_TRUE(waitForItem(first));
    ASSERT_TRUE(first.waitForStderr("Listening on port", 20s)) << first.stderrText();
    EXPECT_EQ(visibleWindow(first.pid(), "Preferences"), "") << "the tray holds the relay";
    const auto folder = world.settingsDir();
    EXPECT_EQ(std::filesystem::status(folder / "relay.sock").permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    auto second = world.launchRelay();
    ASSERT_TRUE(pumpUntil([&] { return !visibleWindow(first.pid(), "Preferences").empty(); }, 20s))
        << first.stderrText() << second->stderrText();
    EXPECT_EQ(first.stderrCount("Another start asked for the preferences window"), 1u);
    // The second start says so once the answer is back, which the window does not wait for.
    ASSERT_TRUE(
        second->waitForStderr("The running relay was asked to show its preferences window", 20s))
        << second->stderrText();
    EXPECT_EQ(second->stderrCount("The running relay was asked to show its preferences window"), 1u)
        << second->stderrText();

    // The refusal stays: its alert, and once it is dismissed, status 3.
    ASSERT_TRUE(
        second->waitForStderr("Alert: Vantrel Relay: Vantrel Relay is already running", 20s))
        << second->stderrText();
    std::string alert;
    ASSERT_TRUE(pumpUntil([&] { return !(alert = visibleWindow(second->pid(), ".")).empty(); }));
    xdotool("windowfocus --sync " + alert + " key Return");
    EXPECT_EQ(second->waitExit(20s), std::optional<int>(vantrel::kExitAnotherRelay))
        << second->stderrText();
    EXPECT_EQ(second->stderrCount("Listening on port"), 0u);

    first.signal(SIGTERM);
    EXPECT_EQ(first.waitExit(10s), std::optional<int>(0)) << first.stderrText();
}

std::optional<std::filesystem::path> programOnPath(const std::string& tool) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const auto end = std::min(dirs.find(':', start), dirs.size());
        const std::string candidate = dirs.substr(start, end - start) + "/" + tool;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

bool onPath(const std::string& tool) {
    return programOnPath(tool).has_value();
}

// A virtual X server of our own on a free display; its pid, or -1.
pid_t startXvfb() {
    int fds[2];
    if (::pipe(fds) != 0) {
        return -1;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::dup2(null, 2);
        const std::string fd = std::to_string(fds[1]);
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
                 "800x600x24", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string display;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') {
        display += c;
    }
    ::close(fds[0]);
    if (display.empty()) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        return -1;
    }
    ::setenv("DISPLAY", (":" + display).c_str(), 1);
    return pid;
}

} // namespace
} // namespace relay::e2e

int main(int argc, char** argv) {
    using relay::e2e::desktopMissing;
    bool listing = false;
    for (int i = 1; i < argc; ++i) {
        listing = listing || std::string(argv[i]).rfind("--gtest_list_tests", 0) == 0;
    }
    pid_t xvfb = -1;
    if (!listing) {
        if (!relay::e2e::onPath("dbus-run-session") || !relay::e2e::onPath("Xvfb")) {
            desktopMissing = "needs dbus-run-session and Xvfb (packages dbus, xvfb)";
        } else if (std::getenv("VANTREL_DESKTOP_SESSION") == nullptr) {
            // Again, inside a session bus of its own that ends with the tests.
            ::setenv("VANTREL_DESKTOP_SESSION", "1", 1);
            std::vector<char*> args{const_cast<char*>("dbus-run-session"), const_cast<char*>("--")};
            args.insert(args.end(), argv, argv + argc);
            args.push_back(nullptr);
            ::execvp("dbus-run-session", args.data());
            desktopMissing = "cannot start dbus-run-session";
        } else if ((xvfb = relay::e2e::startXvfb()) < 0) {
            desktopMissing = "the virtual X server did not start";
        }
    }
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    if (xvfb > 0) {
        ::kill(xvfb, SIGTERM);
        ::waitpid(xvfb, nullptr, 0);
    }
    return status;
}
