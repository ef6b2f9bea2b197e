#include "ui/qt/PreferencesWindow.h"

#include "coordinator/RelayCoordinator.h"
#include "platform/PropertyList.h"
#include "platform/UserDefaults.h"
#include "program/Application.h"
#include "program/Resources.h"
#include "ui/qt/QtFrontEnd.h"
#include "ui/qt/QtMainQueue.h"

#include "relayworld/TempDir.h"
#include "support/LoopbackClient.h"
#include "support/Pty.h"
#include "support/QtWait.h"
#include "support/Screenshot.h"
#include "support/ThreadSanitizer.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDBusConnection>
#include <QListWidget>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSet>
#include <QTest>
#include <QToolBar>

#include "link/HeadsetLink.h"
#include "program/PortListing.h"
#include "program/RelaySettingsFile.h"
#include "serial/SerialPortManager.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace relay {
namespace {

using Page = PreferencesWindow::Page;
using vantrel::relayworld::TempDir;
using vantrel::test::pumpUntil;

// Creates the folder as well as naming it, because the fixture needs it to exist while its pty
// member is being built.
std::filesystem::path deviceFolder(const TempDir& dir) {
    std::filesystem::create_directories(dir.path() / "dev");
    return dir.path() / "dev";
}

// A missing key counts as false, so a false result does not prove that the key is stored.
bool boolIn(const vantrel::PlistValue::Dictionary& dictionary, const std::string& key) {
    const auto found = dictionary.find(key);
    return found != dictionary.end() && vantrel::plistBoolValue(found->second);
}

/// The desktop front-end over a real application: the settings stores, the login item and
/// the Customer property list in a temporary folder, a pty headset in its device folder.
class PreferencesTest : public ::testing::Test {
protected:
    PreferencesTest()
        : resources(VANTREL_RESOURCE_DIR), defaults(dir.path() / "defaults.plist"),
          headset(deviceFolder(dir), "LumoPulse") {}

    void SetUp() override {
        if (vantrel::test::kThreadSanitizer) {
            GTEST_SKIP() << "the window paints on Qt's own threads, which the sanitizer cannot "
                            "follow; the switches and the report are checked without it";
        }
        // What the application posts to the main queue (the listening port among it) runs on
        // Qt's loop, as in the program.
        queue.install();
        front = std::make_unique<QtFrontEnd>(resources, QDBusConnection::sessionBus(),
                                             std::chrono::milliseconds(0));
        // The user's Customer list holds a key of its own, which the switches must keep.
        vantrel::PlistValue::Dictionary customer;
        customer.emplace("autoStart", false);
        customer.emplace("enableLogging", false);
        customer.emplace("kept", std::string("yes, kept"));
        EXPECT_FALSE(vantrel::writePropertyListFile(customerPath(), customer));

        Application::Settings settings;
        settings.frontEnd = front.get();
        settings.userDefaults = &defaults;
        settings.resources = &resources;
        settings.customerPath = customerPath();
        settings.autostartDir = dir.path() / "autostart";
        settings.programPath = "/usr/bin/vantrel-relay-qt";
        settings.coordinator.server.port = 0;
        settings.coordinator.deviceDirectory = dir.path() / "dev";
        settings.coordinator.documentsDirectory = dir.path() / "Documents";
        settings.exitProcess = [](int) {};
        // The folder also holds an adapter without a headset name.
        std::filesystem::create_symlink(headset.slavePath(), dir.path() / "dev" / "ttyUSB0");
        // The page shows relay.conf read anew under the command line, as the program does.
        { std::ofstream(relayConf()) << relayConfText; }
        commandLine.insert(commandLine.end(), {"--device-dir", (dir.path() / "dev").string()});
        const auto options = [this] {
            return *readRelayStartOptions(commandLine, relayConf()).options;
        };
        settings.headsetPorts = [options] { return headsetPortsView(options()); };
        settings.storeHeadsetChoice = [this](const HeadsetPortChoice& choice) {
            return RelaySettingsFile::storeHeadsetChoice(relayConf(), choice);
        };
        // A port manager and link of its own, pinned as the start's options say.
        const RelayOptions start = options();
        vantrel::SerialPortManager::Options managed;
        managed.deviceDirectory = dir.path() / "dev";
        managed.onlyDevice = start.headset;
        manager = std::make_unique<vantrel::SerialPortManager>(managed);
        link = std::make_unique<vantrel::HeadsetLink>(defaults, *manager);
        settings.portManager = manager.get();
        settings.coordinator.linkProvider = [this]() -> vantrel::HeadsetLink& { return *link; };
        settings.coordinator.pinnedNode = start.headset.empty() ? "" : "tty." + start.headset;
        application = std::make_unique<Application>(std::move(settings));
        EXPECT_TRUE(application->applicationDidFinishLaunching());
    }
    ~PreferencesTest() override {
        if (application) {
            application->coordinator().stop();
        }
        if (link) {
            link->disconnect();
        }
        QCoreApplication::processEvents();
    }

    std::filesystem::path customerPath() const { return dir.path() / "Customer.plist"; }
    std::filesystem::path relayConf() const { return dir.path() / "relay.conf"; }
    PreferencesWindow& window() { return front->preferencesWindow(); }

    /// Saves a picture of the window for a person to look at, when asked to.
    void keepPicture(const char* name) { vantrel::test::keepPicture(window(), name); }

    TempDir dir;
    Resources resources;
    QtMainQueue queue;
    std::unique_ptr<QtFrontEnd> front;
    vantrel::UserDefaults defaults;
    vantrel::test::PtyDevice headset;
    /// What relay.conf holds at the start, and the command line over it (set before SetUp).
    std::string relayConfText = "# kept as the user wrote it\nheadset = LumoPulse\n";
    std::vector<std::string> commandLine;
    std::unique_ptr<vantrel::SerialPortManager> manager;
    std::unique_ptr<vantrel::HeadsetLink> link;
    // Declared last so that it is destroyed first, before the front-end, the defaults and the pty
    // it uses.
    std::unique_ptr<Application> application;
};

TEST_F(PreferencesTest, OpensOnTheGeneralPageAndTheToolbarChoosesThePage) {
    // Without a tray (none offscreen) the window is the way to the settings: it opens at
    // start, on the general page.
    pumpUntil([this] { return window().isVisible(); }, std::chrono::seconds(5));
    EXPECT_TRUE(window().isVisible());
    EXPECT_EQ(window().currentPage(), Page::General);
    EXPECT_TRUE(window().pageAction(Page::General)->isChecked());
    window().present();
    EXPECT_TRUE(window().isVisible());
    keepPicture("preferences-general");
    // The window starts on General, so visiting General last makes each trigger a real change of
    // page.
    for (Page page : {Page::About, Page::Troubleshooting, Page::General}) {
        window().pageAction(page)->trigger();
        EXPECT_EQ(window().currentPage(), page);
        EXPECT_TRUE(window().pageAction(page)->isChecked());
    }
    window().pageAction(Page::About)->trigger();
    keepPicture("preferences-about");
    // Closing the window leaves the relay serving.
    window().close();
    EXPECT_FALSE(window().isVisible());
    // A port other than 0 shows that the server is still listening.
    EXPECT_NE(application->coordinator().server()->listeningPort(), 0);
}

TEST_F(PreferencesTest, EachSwitchIsStoredInTheDefaultsAndTheCustomerListKeepingItsOtherKeys) {
    EXPECT_FALSE(window().autoStartButton()->isChecked());
    window().autoStartButton()->click();
    EXPECT_TRUE(defaults.boolForKey("autoStart"));
    // Read from the file again after each click, so the check is on what was stored and not on
    // what the window shows.
    auto customer = vantrel::readPropertyListFile(customerPath());
    ASSERT_TRUE(customer.dictionary);
    EXPECT_TRUE(boolIn(*customer.dictionary, "autoStart"));
    EXPECT_FALSE(boolIn(*customer.dictionary, "enableLogging"));
    // A lost key makes at() throw, which fails the test just as a changed value would.
    EXPECT_EQ(*customer.dictionary->at("kept").get<std::string>(), "yes, kept");
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "autostart" / "vantrel-relay.desktop"));

    window().loggingButton()->click();
    EXPECT_TRUE(defaults.boolForKey("enableLogging"));
    customer = vantrel::readPropertyListFile(customerPath());
    ASSERT_TRUE(customer.dictionary);
    EXPECT_TRUE(boolIn(*customer.dictionary, "enableLogging"));
    EXPECT_EQ(*customer.dictionary->at("kept").get<std::string>(), "yes, kept");

    window().autoStartButton()->click();
    EXPECT_FALSE(defaults.boolForKey("autoStart"));
    // Turning the switch off must remove the login entry, not just mark it as disabled.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "autostart" / "vantrel-relay.desktop"));
    EXPECT_FALSE(window().autoStartButton()->isChecked());
    // The logging switch was turned on in between and must not follow the other one back.
    EXPECT_TRUE(window().loggingButton()->isChecked());
}

TEST_F(PreferencesTest, TroubleshootingShowsTheDeviceFolderAndWhereClientsConnectAndCopiesIt) {
    window().present();
    window().pageAction(Page::Troubleshooting)->trigger();
    // Kept for the end of the test, where the clipboard must hold exactly this text.
    const std::string text = window().troubleshootingText().toStdString();
    EXPECT_NE(text.find("Device folder: " + (dir.path() / "dev").string()), std::string::npos)
        << text;
    EXPECT_NE(text.find("tty.LumoPulse -> " + headset.slavePath() + "  headset"), std::string::npos)
        << text;
    const auto port = std::to_string(application->coordinator().server()->listeningPort());
    EXPECT_NE(text.find("127.0.0.1:" + port), std::string::npos) << text;
    EXPECT_NE(text.find("Connected clients: 0"), std::string::npos) << text;
    // Recording was never switched on here, yet the folder it would use is still named.
    EXPECT_NE(text.find("Recording: off, in " + (dir.path() / "Documents").string()),
              std::string::npos)
        << text;
    keepPicture("preferences-troubleshooting");
    window().copyButton()->click();
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), text);
}

TEST_F(PreferencesTest, HeadsetPageListsTheSerialDevicesAndWhereThePortIsChosen) {
    window().present();
    window().pageAction(Page::Headset)->trigger();
    const std::string text = window().headsetText().toStdString();
    const auto dev = dir.path() / "dev";
    for (const std::string& part : {std::string("No headset port is open now."),
                                    "The port is chosen: pinned to tty.LumoPulse, set in " +
                                        relayConf().string() + ":2: headset LumoPulse",
                                    "tty.LumoPulse  " + (dev / "tty.LumoPulse").string() +
                                        "\n    pinned: the only headset the relay opens",
                                    (dev / "ttyUSB0").string() + " -> " + headset.slavePath()}) {
        EXPECT_NE(text.find(part), std::string::npos) << part << "\nin:\n" << text;
    }
    keepPicture("preferences-headset");
}

/// Two headsets the relay connects beside the fixture's, and relay.conf pinning the first.
class HeadsetChoiceTest : public PreferencesTest {
protected:
    HeadsetChoiceTest()
        : first(deviceFolder(dir), "LumoPulseMobile"),
          second(deviceFolder(dir), "LumoPulseMobile-2") {
        relayConfText = "# kept as the user wrote it\nheadset = LumoPulseMobile\nlisten-all = no\n";
    }

    std::string relayConfNow() const {
        std::ifstream in(relayConf());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::vector<std::string> listed() const {
        std::vector<std::string> names;
        for (const auto& port : manager->availablePorts()) {
            names.push_back(port->name());
        }
        return names;
    }
    int rowOf(const QString& start) {
        for (int i = 0; i < window().headsetChoices()->count(); ++i) {
            if (window().headsetChoices()->item(i)->text().startsWith(start)) {
                return i;
            }
        }
        return -1;
    }
    bool checked(int row) {
        return window().headsetChoices()->item(row)->data(Qt::CheckStateRole) == Qt::Checked;
    }

    vantrel::test::PtyDevice first;
    vantrel::test::PtyDevice second;
};

// Chosen from the keyboard, the second headset is pinned in relay.conf (the user's other
// lines kept) and is the one the relay opens from then on; Automatic, with a click, takes the
// pin out again and every headset is listed.
TEST_F(HeadsetChoiceTest, ChoosingAHeadsetPinsItInRelayConfAndTheRelaySwitchesToIt) {
    vantrel::test::LoopbackClient client(application->coordinator().server()->listeningPort());
    ASSERT_TRUE(client.configure(true));
    ASSERT_TRUE(
        pumpUntil([&] { return application->coordinator().headsetPortName() == "LumoPulseMobile"; },
                  std::chrono::seconds(10)));
    window().present();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window()));
    QTest::keyClick(&window(), Qt::Key_H, Qt::AltModifier);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_P, Qt::AltModifier);
    ASSERT_EQ(QApplication::focusWidget(), static_cast<QWidget*>(window().headsetChoices()));
    const int row = rowOf(QStringLiteral("tty.LumoPulseMobile-2"));
    ASSERT_GT(row, 0) << window().headsetText().toStdString();
    EXPECT_TRUE(checked(rowOf(QStringLiteral("tty.LumoPulseMobile "))));
    EXPECT_FALSE(checked(row));
    // The arrows only move through the list; Enter chooses.
    while (window().headsetChoices()->currentRow() < row) {
        QTest::keyClick(window().headsetChoices(), Qt::Key_Down);
    }
    EXPECT_EQ(relayConfNow(), relayConfText);
    QTest::keyClick(window().headsetChoices(), Qt::Key_Return);

    EXPECT_EQ(relayConfNow(),
              "# kept as the user wrote it\nheadset = LumoPulseMobile-2\nlisten-all = no\n");
    EXPECT_EQ(listed(), std::vector<std::string>{"LumoPulseMobile-2"});
    EXPECT_TRUE(pumpUntil(
        [&] { return application->coordinator().headsetPortName() == "LumoPulseMobile-2"; },
        std::chrono::seconds(10)));
    EXPECT_TRUE(checked(row));
    const std::string text = window().headsetText().toStdString();
    EXPECT_NE(text.find("Stored in relay.conf and in use now."), std::string::npos) << text;
    EXPECT_NE(text.find("pinned to tty.LumoPulseMobile-2, set in " + relayConf().string() +
                        ":2: headset LumoPulseMobile-2"),
              std::string::npos)
        << text;
    keepPicture("preferences-headset-chosen");

    auto* list = window().headsetChoices();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      list->visualItemRect(list->item(0)).center());
    EXPECT_EQ(relayConfNow(), "# kept as the user wrote it\nlisten-all = no\n");
    EXPECT_TRUE(checked(0));
    auto names = listed();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{"LumoPulse", "LumoPulseMobile", "LumoPulseMobile-2"}));
}

// A device without a headset name gets a device line and the pin to its new name; the relay
// opens it from its next start, and the page says so.
TEST_F(HeadsetChoiceTest, ChoosingASerialDeviceNamesItInRelayConfForTheNextStart) {
    window().present();
    window().showPage(Page::Headset);
    const auto usb = (dir.path() / "dev" / "ttyUSB0").string();
    const int row = rowOf(QString::fromStdString(usb));
    ASSERT_GT(row, 0) << window().headsetText().toStdString();
    auto* list = window().headsetChoices();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      list->visualItemRect(list->item(row)).center());
    EXPECT_EQ(relayConfNow(),
              "# kept as the user wrote it\nheadset = LumoPulseMobile-3\nlisten-all = "
              "no\ndevice = LumoPulseMobile-3=" +
                  usb + "\n");
    const std::string text = window().headsetText().toStdString();
    EXPECT_NE(text.find("the relay opens " + usb + " from its next start"), std::string::npos)
        << text;
    EXPECT_EQ(listed(), std::vector<std::string>{"LumoPulseMobile"});
}

/// The command line pins the headset over relay.conf.
class CommandLineChoiceTest : public HeadsetChoiceTest {
protected:
    CommandLineChoiceTest() { commandLine = {"--headset", "LumoPulseMobile-2"}; }
};

// What the command line sets wins over relay.conf: the page says so and offers no choice.
TEST_F(CommandLineChoiceTest, TheCommandLinesPortIsShownAndNotChoosable) {
    window().present();
    window().showPage(Page::Headset);
    const std::string text = window().headsetText().toStdString();
    EXPECT_NE(text.find("pinned to tty.LumoPulseMobile-2, set on the command line (--headset "
                        "LumoPulseMobile-2)"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("wins over relay.conf"), std::string::npos) << text;
    auto* list = window().headsetChoices();
    EXPECT_FALSE(list->isEnabled());
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      list->visualItemRect(list->item(0)).center());
    EXPECT_EQ(relayConfNow(), relayConfText);
    keepPicture("preferences-headset-command-line");
}

// The server listens on a port of its own choosing here (0 asks for a free one): the about
// page names that one, never the usual 13854.
TEST_F(PreferencesTest, AboutPageNamesThePortTheRelayListensOn) {
    window().present();
    window().pageAction(Page::About)->trigger();
    // The page learns the port once the server has bound it, on the main queue.
    const auto about = [&] { return window().aboutText().toStdString(); };
    EXPECT_TRUE(pumpUntil(
        [&] { return about().find("Applications connect on TCP port ") != std::string::npos; },
        std::chrono::seconds(5)))
        << about();
    const auto port = application->coordinator().server()->listeningPort();
    ASSERT_NE(port, 0);
    EXPECT_NE(about().find("Applications connect on TCP port " + std::to_string(port) + "."),
              std::string::npos)
        << about();
    EXPECT_EQ(about().find("13854"), std::string::npos) << about();
    keepPicture("preferences-about");
}

// The page keeps up with the relay while it is read, and its long advice lines wrap at the
// window's edge instead of being cut.
TEST_F(PreferencesTest, TroubleshootingPageWrapsAndFollowsTheRelayWhileShown) {
    window().present();
    window().pageAction(Page::Troubleshooting)->trigger();
    EXPECT_EQ(window().troubleshootingReport()->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    ASSERT_NE(window().troubleshootingText().indexOf("Connected clients: 0"), -1);
    const auto port = application->coordinator().server()->listeningPort();
    vantrel::test::LoopbackClient client(port);
    ASSERT_TRUE(client.connected());
    EXPECT_TRUE(pumpUntil(
        [&] { return window().troubleshootingText().indexOf("Connected clients: 1") != -1; },
        std::chrono::seconds(5)))
        << window().troubleshootingText().toStdString();
}

// The keyboard alone: the pages in turn both ways round, by Ctrl+Tab and Ctrl+PgUp/PgDown and
// by their mnemonics; every control of a page on the Tab chain; Esc and Ctrl+W close.
TEST_F(PreferencesTest, TheKeyboardReachesEveryPageAndControlAndCloses) {
    window().present();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window()));
    window().showPage(Page::General);
    const auto press = [&](Qt::Key key, Qt::KeyboardModifiers modifiers) {
        QWidget* focus = QApplication::focusWidget();
        QTest::keyClick(focus != nullptr ? focus : &window(), key, modifiers);
    };
    const struct {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        Page page;
    } steps[] = {
        {Qt::Key_Tab, Qt::ControlModifier, Page::About},
        {Qt::Key_PageDown, Qt::ControlModifier, Page::Troubleshooting},
        {Qt::Key_Tab, Qt::ControlModifier, Page::Headset},
        {Qt::Key_Tab, Qt::ControlModifier, Page::General},
        {Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier, Page::Headset},
        {Qt::Key_PageUp, Qt::ControlModifier, Page::Troubleshooting},
        {Qt::Key_PageUp, Qt::ControlModifier, Page::About},
        {Qt::Key_PageUp, Qt::ControlModifier, Page::General},
        {Qt::Key_PageUp, Qt::ControlModifier, Page::Headset},
        {Qt::Key_A, Qt::AltModifier, Page::About},
        {Qt::Key_H, Qt::AltModifier, Page::Headset},
        {Qt::Key_G, Qt::AltModifier, Page::General},
    };
    for (const auto& step : steps) {
        press(step.key, step.modifiers);
        EXPECT_EQ(window().currentPage(), step.page)
            << QKeySequence(step.key | step.modifiers).toString().toStdString();
    }

    // Tab visits the page's controls and the toolbar's page buttons, and comes round.
    const auto tabChain = [&] {
        QSet<QWidget*> reached;
        for (int i = 0; i < 16; ++i) {
            press(Qt::Key_Tab, Qt::NoModifier);
            reached.insert(QApplication::focusWidget());
        }
        return reached;
    };
    auto* toolbar = window().findChild<QToolBar*>();
    ASSERT_NE(toolbar, nullptr);
    QSet<QWidget*> reached = tabChain();
    for (QWidget* control :
         std::initializer_list<QWidget*>{window().autoStartButton(), window().loggingButton(),
                                         window().notificationsButton()}) {
        EXPECT_TRUE(reached.contains(control)) << control->objectName().toStdString();
    }
    for (Page page : {Page::General, Page::About, Page::Troubleshooting, Page::Headset}) {
        EXPECT_TRUE(reached.contains(toolbar->widgetForAction(window().pageAction(page))));
    }
    window().showPage(Page::Troubleshooting);
    reached = tabChain();
    EXPECT_TRUE(reached.contains(window().troubleshootingReport()));
    EXPECT_TRUE(reached.contains(window().copyButton()));
    window().showPage(Page::Headset);
    reached = tabChain();
    EXPECT_TRUE(reached.contains(window().headsetChoices()));

    // A check box's mnemonic switches it as a click would.
    window().showPage(Page::General);
    ASSERT_TRUE(window().notificationsButton()->isChecked());
    press(Qt::Key_N, Qt::AltModifier);
    // The button shows itself pressed for a moment before it switches.
    EXPECT_TRUE(pumpUntil([&] { return !window().notificationsButton()->isChecked(); },
                          std::chrono::seconds(5)));
    EXPECT_TRUE(defaults.objectForKey("showNotifications").has_value());
    EXPECT_FALSE(defaults.boolForKey("showNotifications"));

    for (const QKeySequence& close :
         {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)}) {
        window().present();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window()));
        press(close[0].key(), close[0].keyboardModifiers());
        EXPECT_FALSE(window().isVisible()) << close.toString().toStdString();
    }
}

// Notifications are on until the user switches them off; the choice is kept in the user
// defaults.
TEST_F(PreferencesTest, NotificationsAreOnByDefaultAndTheSwitchIsStored) {
    EXPECT_TRUE(window().notificationsButton()->isChecked());
    EXPECT_FALSE(defaults.objectForKey("showNotifications").has_value());
    window().notificationsButton()->click();
    EXPECT_FALSE(defaults.boolForKey("showNotifications"));
    EXPECT_FALSE(window().notificationsButton()->isChecked());
    window().notificationsButton()->click();
    EXPECT_TRUE(defaults.boolForKey("showNotifications"));
}

TEST_F(PreferencesTest, AboutPageNamesTheLicenceTheWebsiteAndTheManual) {
    const std::string about = window().aboutText().toStdString();
    EXPECT_NE(about.find("BSD 2-Clause"), std::string::npos) << about;
    EXPECT_NE(about.find("2026-2027 The Vantrel Relay developers"), std::string::npos) << about;
    EXPECT_NE(about.find("href=\"https://support.vantrel-relay.org/\""), std::string::npos)
        << about;
    EXPECT_NE(about.find("man vantrel-relay-qt"), std::string::npos) << about;
    EXPECT_EQ(window().windowTitle().toStdString(), "Vantrel Relay – Preferences");
}

// The window shows each answer when it comes: a page keeps one question in flight and asks
// once more after its answer when it was asked again meanwhile; the copy button copies the
// answer to a question asked after its click; an answer for a window gone changes nothing.
TEST(PreferencesWindowAnswers, APageKeepsOneQuestionInFlightAndCopiesOnlyAFreshAnswer) {
    std::vector<CoreAnswer<std::string>> asked;
    PreferencesWindow::Actions actions;
    actions.troubleshooting = [&asked](CoreAnswer<std::string> answer) {
        asked.push_back(std::move(answer));
    };
    auto window = std::make_unique<PreferencesWindow>(std::move(actions));
    window->showPage(Page::Troubleshooting);
    ASSERT_EQ(asked.size(), 1u);
    QApplication::clipboard()->setText(QStringLiteral("before the click"));
    window->copyButton()->click();
    window->showPage(Page::Troubleshooting);
    EXPECT_EQ(asked.size(), 1u);

    asked[0]("asked before the click");
    EXPECT_EQ(window->troubleshootingText().toStdString(), "asked before the click");
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), "before the click");
    ASSERT_EQ(asked.size(), 2u);
    asked[1]("asked after the click");
    EXPECT_EQ(window->troubleshootingText().toStdString(), "asked after the click");
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), "asked after the click");
    EXPECT_EQ(asked.size(), 2u);

    window->showPage(Page::Troubleshooting);
    ASSERT_EQ(asked.size(), 3u);
    window.reset();
    asked[2]("for a window gone");
}

} // namespace
} // namespace relay
