#include "support/LoopbackClient.h"
#include "ui/qt/QtFrontEnd.h"

#include "coordinator/RelayCoordinator.h"
#include "link/HeadsetLink.h"
#include "platform/EventLoop.h"
#include "platform/Log.h"
#include "platform/SerialQueue.h"
#include "platform/UserDefaults.h"
#include "program/Resources.h"
#include "relayworld/TempDir.h"
#include "serial/SerialPortManager.h"
#include "ui/qt/EngineFrontEnd.h"
#include "ui/qt/PreferencesWindow.h"
#include "ui/qt/QtMainQueue.h"
#include "ui/qt/SignalWindow.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>

#include "CoreOnItsLoop.h"
#include "DesktopCoordinator.h"
#include "support/IgnoringCommandSink.h"
#include "support/LogCapture.h"
#include "support/QtWait.h"
#include "support/Screenshot.h"
#include "support/ThreadSanitizer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <future>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace relay {
namespace {

using namespace std::chrono_literals;

using vantrel::test::kThreadSanitizer;

using vantrel::test::pumpUntil;

// A plain TCP client of the relay on loopback.
class LoopbackClient {
public:
    // If socket fails, fd_ is -1 and connect fails on it too, so connected() covers both calls.
    // The system completes a loopback connection to a listening port by itself, so this blocking
    // call does not need the server's loop to turn.
    explicit LoopbackClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // Port and address go into the structure in network byte order.
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~LoopbackClient() { ::close(fd_); }
    // A copy would close the same descriptor a second time.
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;
    bool connected() const { return connected_; }

private:
    int fd_;
    bool connected_ = false;
};

// The front-end with offscreen Qt, driven by the real coordinator and its client server.
class QtFrontEndTest : public ::testing::Test {
protected:
    // How long the front-end looks for a tray: at once for the test of the tray-less start,
    // else longer than any test, so that no window is painted (Qt paints the toolbar on a
    // pool of its own threads, whose hand-overs the thread sanitizer cannot follow).
    static std::chrono::milliseconds trayWait() {
        // Called while the fixture is being built; the running test's name decides the wait.
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        return !kThreadSanitizer && test != nullptr &&
                       std::string(test->name()) == "WithoutTrayTheWindowOffersQuit"
                   ? 0ms
                   : std::chrono::milliseconds(std::chrono::hours(1));
    }

    QtFrontEndTest() {
        ViewSetup setup;
        setup.statusImage = "status_idle";
        for (auto [field, key] : {std::pair{&setup.clientCountTitle, "noConnectedApp"},
                                  {&setup.headsetStateTitle, "headsetLineNotFound"},
                                  {&setup.reconnectTitle, "reconnect"},
                                  {&setup.preferencesTitle, "preferences"},
                                  {&setup.showSignalTitle, "showSignal"},
                                  {&setup.supportSiteTitle, "supportSite"},
                                  {&setup.reportBugTitle, "reportBug"},
                                  {&setup.checkUpdateTitle, "checkUpdate"},
                                  {&setup.exitTitle, "exit"},
                                  {&setup.appName, "appName"}}) {
            *field = resources.localizedString(key);
        }
        setup.version = "1.0.0";
        front.initView(setup);
    }

    QString text(const char* key) const {
        return QString::fromStdString(resources.localizedString(key));
    }

    // Each entry of the menu: its title ("-" for a separator) and whether it shows.
    std::vector<std::pair<QString, bool>> entries() const {
        std::vector<std::pair<QString, bool>> out;
        // Hidden entries are listed too, so an entry keeps its index whether or not it shows.
        for (QAction* action : front.statusMenu()->actions()) {
            out.emplace_back(action->isSeparator() ? QStringLiteral("-") : action->text(),
                             action->isVisible());
        }
        return out;
    }

    vantrel::relayworld::TempDir dir;
    vantrel::UserDefaults defaults{dir.path() / "defaults.plist"};
    Resources resources{VANTREL_RESOURCE_DIR};
    QtMainQueue queue;
    // No bus at all: Qt's bus thread, whose hand-overs the sanitizer cannot follow, stays off.
    QtFrontEnd front{resources, std::nullopt, trayWait()};
    relay::test::DesktopCoordinator world{queue, dir.path(), defaults, resources, front};
    std::shared_ptr<RelayCoordinator>& app = world.app;
};

TEST_F(QtFrontEndTest, MenuAndIconFollowEachStatusCode) {
    // Start: the idle look without its notification, reconnect hidden.
    EXPECT_EQ(front.statusImageName(), "status_idle");
    vantrel::test::keepPicture(*front.statusMenu(), "menu");
    const auto idleEntries =
        std::vector<std::pair<QString, bool>>{{text("noConnectedApp"), true},
                                              {text("headsetLineNotFound"), true},
                                              {text("reconnect"), false},
                                              {"-", true},
                                              {text("preferences"), true},
                                              {text("showSignal"), true},
                                              {"-", true},
                                              {text("supportSite"), true},
                                              {text("reportBug"), true},
                                              {text("checkUpdate"), true},
                                              {"-", true},
                                              {text("exit"), true}};
    EXPECT_EQ(entries(), idleEntries);
    for (int informative : {0, 1}) {
        EXPECT_FALSE(front.statusMenu()->actions()[informative]->isEnabled()) << informative;
    }

    struct Case {
        std::uint32_t code;
        std::string image;
        bool reconnectShown;
        const char* headsetLine; // its key
    };
    const Case cases[] = {
        {3, "hourglass.png", false, "headsetLineConnecting"},
        {2, "status_connected", false, "headsetLineConnected"},
        {1, "exclamation_red.png", true, "headsetLineFailed"},
        {7, "exclamation_red.png", true, "headsetLineFailed"},
        {0xFFFFFFFFu, "exclamation_red.png", true, "headsetLineFailed"},
        {0, "status_idle.png", false, "headsetLineNotFound"},
        {2, "status_connected", false, "headsetLineConnected"},
        {42, "status_connected", false, "headsetLineConnected"},
    };
    for (const auto& c : cases) {
        // Published as the core does it: applied on the main queue, before the marker.
        bool applied = false;
        app->publishStatus(static_cast<std::int32_t>(c.code));
        vantrel::mainQueue().post([&] { applied = true; });
        ASSERT_TRUE(pumpUntil([&] { return applied; }));
        EXPECT_EQ(front.statusImageName(), c.image) << "code " << c.code;
        EXPECT_EQ(front.reconnectItem()->isVisible(), c.reconnectShown) << "code " << c.code;
        auto expected = idleEntries;
        expected[1] = {text(c.headsetLine), true};
        expected[2].second = c.reconnectShown;
        EXPECT_EQ(entries(), expected) << "code " << c.code;
        EXPECT_EQ(front.toolTip(), text("noConnectedApp") + '\n' + text(c.headsetLine))
            << "code " << c.code;
    }
}

TEST_F(QtFrontEndTest, WithoutTrayTheWindowOffersQuit) {
    if (kThreadSanitizer) {
        GTEST_SKIP() << "Qt paints the window on threads the thread sanitizer cannot follow";
    }
    EXPECT_EQ(front.statusItem(), nullptr);
    EXPECT_TRUE(front.preferencesWindow().isVisible());
    // Closed, nothing on screen leads back to it: the window says what does.
    const QLabel* note = front.preferencesWindow().noTrayNote();
    EXPECT_TRUE(note->isVisible());
    EXPECT_TRUE(note->text().contains(QStringLiteral("start Vantrel Relay again")))
        << note->text().toStdString();
    front.closePreferencesWindow();
    front.statusMenu()->actions()[4]->trigger();
    EXPECT_TRUE(front.preferencesWindow().isVisible()) << "the preferences entry opens it";
    front.statusMenu()->actions()[5]->trigger();
    EXPECT_TRUE(front.signalWindow().isVisible()) << "the signal entry opens it";
    front.signalWindow().close();
}

TEST_F(QtFrontEndTest, FirstEntryCountsTheConnectedClients) {
    // Only the count matters here: arrivals are not handed to the coordinator, whose reaction
    // (a connection attempt) would outlive the test.
    app->server()->setDelegate(nullptr);
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (int count : {0, 1, 3}) {
        while (static_cast<int>(clients.size()) < count) {
            clients.push_back(std::make_unique<LoopbackClient>(app->server()->listeningPort()));
            ASSERT_TRUE(clients.back()->connected());
        }
        ASSERT_TRUE(pumpUntil([&] { return app->server()->acceptCount() == count; }));
        app->applyStatus(2);
        const QString expected = count == 0 ? text("noConnectedApp")
                                 : count == 1
                                     ? text("oneConnectedApp")
                                     : QStringLiteral("%1 applications connected").arg(count);
        EXPECT_EQ(front.statusMenu()->actions().front()->text(), expected) << count << " clients";
        EXPECT_EQ(front.toolTip().section('\n', 0, 0), expected) << count << " clients";
    }
}

TEST_F(QtFrontEndTest, AlertIsShownBesideTheLoopAndItsEndActionRunsOnceDismissed) {
    // A counter rather than a flag, so that a second run of the action would not look like the
    // first.
    int dismissed = 0;
    bool loopRan = false;
    front.showAlert({"Vantrel Relay", "Vantrel Relay is already running.", [&] { ++dismissed; }});
    // The main queue goes on while the alert is up.
    vantrel::mainQueue().post([&] { loopRan = true; });
    ASSERT_TRUE(pumpUntil([&] { return loopRan; }));
    ASSERT_EQ(front.openAlerts().size(), 1u);
    QMessageBox* alert = front.openAlerts().front();
    EXPECT_TRUE(alert->isVisible());
    EXPECT_EQ(alert->text(), QStringLiteral("Vantrel Relay"));
    EXPECT_EQ(alert->informativeText(), QStringLiteral("Vantrel Relay is already running."));
    EXPECT_EQ(dismissed, 0);

    alert->button(QMessageBox::Ok)->click();
    // The action may run after click() has returned, so the loop is turned until it has.
    ASSERT_TRUE(pumpUntil([&] { return dismissed == 1; }));
    EXPECT_TRUE(front.openAlerts().empty());
}

// An alert's icon tells its kind; an alert of a group already on screen raises that one
// instead of stacking a second, while alerts of no group or another stack as before.
TEST_F(QtFrontEndTest, AlertsShowTheirKindAndNeverStackWithinAGroup) {
    const struct {
        Alert::Kind kind;
        QMessageBox::Icon icon;
    } kinds[] = {{Alert::Kind::Information, QMessageBox::Information},
                 {Alert::Kind::Warning, QMessageBox::Warning}};
    for (const auto& c : kinds) {
        Alert alert;
        alert.kind = c.kind;
        alert.messageText = "headline";
        front.showAlert(alert);
        ASSERT_EQ(front.openAlerts().size(), 1u);
        QMessageBox* box = front.openAlerts().back();
        EXPECT_EQ(box->icon(), c.icon);
        EXPECT_EQ(box->windowTitle(), text("appName"));
        vantrel::test::keepPicture(*box, c.kind == Alert::Kind::Warning ? "alert-warning"
                                                                        : "alert-information");
        box->button(QMessageBox::Ok)->click();
        ASSERT_TRUE(pumpUntil([&] { return front.openAlerts().empty(); }));
    }

    int dismissed = 0;
    Alert first;
    first.group = "updateCheck";
    first.informativeText = "first";
    first.onDismiss = [&] { ++dismissed; };
    Alert again = first;
    again.informativeText = "again";
    front.showAlert(first);
    front.showAlert(again);
    ASSERT_EQ(front.openAlerts().size(), 1u);
    EXPECT_EQ(front.openAlerts().front()->informativeText(), QStringLiteral("first"));
    Alert other;
    other.informativeText = "other";
    front.showAlert(other);
    EXPECT_EQ(front.openAlerts().size(), 2u);
    for (QMessageBox* box : front.openAlerts()) {
        box->button(QMessageBox::Ok)->click();
    }
    ASSERT_TRUE(pumpUntil([&] { return dismissed == 1; }));
    // Anything posted by the dismissals has run once a later task has.
    bool after = false;
    vantrel::mainQueue().post([&] { after = true; });
    ASSERT_TRUE(pumpUntil([&] { return after; }));
    EXPECT_EQ(dismissed, 1) << "the alert raised instead has no dismissal of its own";
}

// Notes each command the front-end forwards.
class RecordingSink final : public CommandSink {
public:
    void reconnectClick() override { commands.push_back("reconnectClick"); }
    void switchAutoStart(bool) override { commands.push_back("switchAutoStart"); }
    void switchLogging(bool) override { commands.push_back("switchLogging"); }
    void linkSite() override { commands.push_back("linkSite"); }
    void reportBug() override { commands.push_back("reportBug"); }
    void checkUpdate() override { commands.push_back("checkUpdate"); }
    void exit() override { commands.push_back("exit"); }
    void notificationClosed(const std::optional<std::string>& identifier) override {
        commands.push_back("notificationClosed " + identifier.value_or("-"));
    }
    std::vector<std::string> commands;
};

TEST_F(QtFrontEndTest, MenuEntriesForwardTheirCommands) {
    RecordingSink sink;
    front.setCommandSink(&sink);
    front.closePreferencesWindow();
    const auto actions = front.statusMenu()->actions();
    for (int entry : {2, 7, 8, 9, 11}) {
        actions[entry]->trigger();
    }
    EXPECT_EQ(sink.commands, (std::vector<std::string>{"reconnectClick", "linkSite", "reportBug",
                                                       "checkUpdate", "exit"}));
    front.setCommandSink(nullptr);
}

TEST_F(QtFrontEndTest, WithoutNotificationServiceNothingIsPosted) {
    Notification notification;
    notification.title = "Warning";
    // The fixture gives the front-end no bus, so registering and posting must both report failure
    // instead of pretending success.
    EXPECT_FALSE(front.registerNotificationDelegate());
    EXPECT_FALSE(front.postNotification(notification));
}

/// The desktop program's two threads: the core on a loop of its own, and this thread as the
/// GUI's with its queue.
class EngineTest : public ::testing::Test {
protected:
    /// Waits until the GUI has been shown what the core sent it before now.
    bool shownWhatTheCoreSent() {
        auto shown = std::make_shared<std::atomic<bool>>(false);
        core.mainQueue.post([this, shown] { guiQueue.post([shown] { shown->store(true); }); });
        return core.inTurns([&] { return shown->load(); });
    }

    relay::test::CoreOnItsLoop core;
    const std::thread::id loopThread = core.loopThread();
    Resources resources{VANTREL_RESOURCE_DIR};
    QtMainQueue guiQueue;
};

TEST_F(EngineTest, StateGoesToTheGuiThreadAndCommandsToTheMainQueue) {
    struct ThreadSink final : CommandSink {
        std::mutex mutex;
        std::vector<std::pair<std::string, std::thread::id>> calls;
        void note(std::string call) {
            std::lock_guard guard(mutex);
            calls.emplace_back(std::move(call), std::this_thread::get_id());
        }
        std::size_t count() {
            std::lock_guard guard(mutex);
            return calls.size();
        }
        void reconnectClick() override { note("reconnectClick"); }
        void switchAutoStart(bool) override { note("switchAutoStart"); }
        void switchLogging(bool) override { note("switchLogging"); }
        void linkSite() override { note("linkSite"); }
        void reportBug() override { note("reportBug"); }
        void checkUpdate() override { note("checkUpdate"); }
        void exit() override { note("exit"); }
        void notificationClosed(const std::optional<std::string>&) override {
            note("notificationClosed");
        }
        std::string troubleshootingText() const override {
            return std::this_thread::get_id() == answeredOn ? "asked on the loop" : "elsewhere";
        }
        std::thread::id answeredOn;
    } sink;
    sink.answeredOn = loopThread;

    QtFrontEnd gui{resources, std::nullopt, std::chrono::hours(1)};
    {
        EngineFrontEnd engine{gui, guiQueue};
        engine.setCommandSink(&sink);
        // Start-up runs on the GUI's thread before its loop: the view is there at once.
        ViewSetup setup;
        setup.statusImage = "status_idle";
        setup.clientCountTitle = "No application";
        setup.reconnectTitle = "Reconnect";
        engine.initView(setup);
        ASSERT_NE(gui.statusMenu(), nullptr);

        // From the loop, the state waits for the GUI's loop and comes in calling order.
        core.onLoop([&] {
            engine.setClientCountTitle("1 application");
            engine.setStatusImage("exclamation_red.png");
            engine.setClientCountTitle("2 applications");
            engine.setReconnectItemHidden(false);
        });
        EXPECT_EQ(gui.statusImageName(), "status_idle");
        ASSERT_TRUE(pumpUntil([&] { return gui.reconnectItem()->isVisible(); }));
        EXPECT_EQ(gui.statusImageName(), "exclamation_red.png");
        EXPECT_EQ(gui.statusMenu()->actions()[0]->text(), QStringLiteral("2 applications"));

        // Without a notification service the core hears that nothing was posted; the log
        // has the notification where the core posted it, before the core's next line.
        vantrel::test::LogCapture log;
        bool posted = true;
        Notification warning;
        warning.title = "Warning";
        core.onLoop([&] {
            posted = engine.postNotification(warning);
            vantrel::log("after the notification");
        });
        EXPECT_FALSE(posted);
        ASSERT_TRUE(pumpUntil([&] { return log.contains("after the notification"); }));
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_NE(lines[0].find("Notification: Warning"), std::string::npos) << lines[0];

        // The menu's commands and an alert's end run on the loop, in the user's order.
        gui.reconnectItem()->trigger();
        gui.statusMenu()->actions().back()->trigger();
        core.onLoop([&] {
            engine.showAlert({"Warning", "Port taken", [&] { sink.note("dismissed"); }});
        });
        ASSERT_TRUE(pumpUntil([&] { return gui.openAlerts().size() == 1; }));
        gui.openAlerts().front()->done(0);
        ASSERT_TRUE(pumpUntil([&] { return sink.count() == 3; }));
        {
            std::lock_guard guard(sink.mutex);
            const std::vector<std::string> expected{"reconnectClick", "exit", "dismissed"};
            for (std::size_t i = 0; i < expected.size(); ++i) {
                EXPECT_EQ(sink.calls[i].first, expected[i]);
                EXPECT_EQ(sink.calls[i].second, loopThread) << expected[i];
            }
        }
        // A question of the GUI's is answered on the loop, the answer shown on the GUI thread.
        std::optional<std::string> answer;
        engine.askTroubleshootingText([&](std::string text) { answer = std::move(text); });
        ASSERT_TRUE(core.inTurns([&] { return answer.has_value(); }));
        EXPECT_EQ(*answer, "asked on the loop");
    }
}

/// The core's answers to the preferences window, each asked on the loop.
struct AnsweringSink final : vantrel::test::IgnoringCommandSink {
    explicit AnsweringSink(std::thread::id loop) : loopThread(loop) {}

    std::string troubleshootingText() const override {
        // The GUI thread must have gone on from its question before the core answers.
        const bool guiWentOn =
            guiGoesOn.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        const int asked = ++troubleshootingAsked;
        if (std::this_thread::get_id() != loopThread) {
            return "asked off the loop";
        }
        return guiWentOn ? "report " + std::to_string(asked) : "the GUI waited for the core";
    }
    HeadsetPortsView headsetPorts() const override {
        HeadsetPortsView view;
        view.portInUse = std::this_thread::get_id() == loopThread ? "LumoPulseMobile" : "off";
        view.subject = "/dev";
        view.ports = {{"tty.LumoPulseMobile",
                       "/dev/tty.LumoPulseMobile",
                       HeadsetPortsView::Role::Connects,
                       {HeadsetPortChoice::Kind::Headset, "LumoPulseMobile", ""}}};
        return view;
    }
    std::string chooseHeadsetPort(const HeadsetPortChoice& choice) override {
        chosenOnLoop = std::this_thread::get_id() == loopThread;
        chosen = choice.name;
        return "relay.conf is read-only";
    }

    const std::thread::id loopThread;
    std::shared_future<void> guiGoesOn;
    mutable std::atomic<int> troubleshootingAsked{0};
    std::atomic<bool> chosenOnLoop{false};
    std::string chosen; ///< written on the loop before its answer is sent, read after it came
};

// The window's three questions go to the core with the commands and their answers come back
// with the state: the GUI thread goes on meanwhile, and each page shows its answer when it
// comes (the copy button the report asked for at its click).
TEST_F(EngineTest, ThePreferencesWindowShowsTheCoresAnswersWhenTheyComeAndNeverWaits) {
    QtFrontEnd gui{resources, std::nullopt, std::chrono::hours(1)};
    EngineFrontEnd engine{gui, guiQueue};
    AnsweringSink sink(loopThread);
    std::promise<void> guiGoesOn;
    sink.guiGoesOn = guiGoesOn.get_future().share();
    engine.setCommandSink(&sink);
    PreferencesWindow& window = gui.preferencesWindow();

    window.showPage(PreferencesWindow::Page::Troubleshooting);
    guiGoesOn.set_value();
    EXPECT_TRUE(window.troubleshootingText().isEmpty())
        << window.troubleshootingText().toStdString();
    EXPECT_TRUE(core.inTurns([&] { return !window.troubleshootingText().isEmpty(); }));
    EXPECT_EQ(window.troubleshootingText().toStdString(), "report 1");

    QApplication::clipboard()->setText(QStringLiteral("before the click"));
    window.copyButton()->click();
    EXPECT_TRUE(
        core.inTurns([] { return QApplication::clipboard()->text() != "before the click"; }));
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), "report 2");

    window.showPage(PreferencesWindow::Page::Headset);
    const auto headsetShows = [&](const char* part) {
        return core.inTurns([&] { return window.headsetText().contains(QLatin1String(part)); });
    };
    EXPECT_TRUE(headsetShows("tty.LumoPulseMobile  /dev/tty.LumoPulseMobile"))
        << window.headsetText().toStdString();
    EXPECT_TRUE(headsetShows("Port in use: LumoPulseMobile")) << window.headsetText().toStdString();
    QListWidget* list = window.headsetChoices();
    ASSERT_EQ(list->count(), 2);
    emit list->itemClicked(list->item(1));
    EXPECT_TRUE(headsetShows("relay.conf is read-only")) << window.headsetText().toStdString();
    EXPECT_EQ(sink.chosen, "LumoPulseMobile");
    EXPECT_TRUE(sink.chosenOnLoop.load());
    // The page asked anew after the choice: that answer comes before the sink goes.
    EXPECT_TRUE(shownWhatTheCoreSent());
    engine.setCommandSink(nullptr);
}

// An answer that comes once its window is closed or gone breaks nothing: a closed window
// stays closed.
TEST_F(EngineTest, AnAnswerForAWindowClosedOrGoneMeanwhileBreaksNothing) {
    for (const bool destroyed : {false, true}) {
        SCOPED_TRACE(destroyed ? "gone" : "closed");
        if (!destroyed && kThreadSanitizer) {
            continue; // a window shown is painted on Qt's threads, which the sanitizer cannot
                      // follow
        }
        auto gui = std::make_unique<QtFrontEnd>(resources, std::nullopt, std::chrono::hours(1));
        auto engine = std::make_unique<EngineFrontEnd>(*gui, guiQueue);
        AnsweringSink sink(loopThread);
        std::promise<void> guiGoesOn;
        guiGoesOn.set_value();
        sink.guiGoesOn = guiGoesOn.get_future().share();
        engine->setCommandSink(&sink);
        PreferencesWindow& window = gui->preferencesWindow();
        // The core is busy: the question waits on the main queue.
        core.mainQueue.suspend();
        if (!destroyed) {
            window.present();
        }
        window.showPage(PreferencesWindow::Page::Troubleshooting);
        window.showPage(PreferencesWindow::Page::Headset);
        if (destroyed) {
            engine.reset();
            gui.reset();
        } else {
            window.close();
        }
        core.mainQueue.resume();
        ASSERT_TRUE(shownWhatTheCoreSent());
        if (!destroyed) {
            EXPECT_FALSE(window.isVisible());
            engine->setCommandSink(nullptr);
        }
    }
}

TEST(QtMainQueue, RunsTasksFromEveryThreadInPostingOrder) {
    QtMainQueue queue;
    std::vector<int> ran;
    std::thread poster([&] {
        for (int i = 0; i < 1000; ++i) {
            // The number is captured by value, because the loop has moved on by the time the task
            // runs.
            queue.post([&ran, i] { ran.push_back(i); });
        }
    });
    // Joined before the loop is turned, so the vector needs no lock between the two threads.
    poster.join();
    ASSERT_TRUE(pumpUntil([&] { return ran.size() == 1000; }));
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(ran[static_cast<std::size_t>(i)], i);
    }
}

} // namespace
} // namespace relay

// Qt needs its application object before a test makes a widget, so the tests bring their own main.
int main(int argc, char** argv) {
    // The tests need no display; a real one, if any, stays untouched.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt's own event loop rather than glib's, whose uninstrumented frames would sit under
    // every task in a thread-sanitizer report.
    qputenv("QT_NO_GLIB", "1");
    // Qt reads the two variables above while it starts, so they must be set before this line. It
    // also takes its own options out of argc and argv before GoogleTest reads the rest.
    QApplication application(argc, argv);
    // Tests close windows and then go on turning the loop, so closing the last one must not ask
    // the application to quit.
    QApplication::setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
