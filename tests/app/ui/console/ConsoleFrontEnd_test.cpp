/*
 * Drives a ConsoleFrontEnd directly and reads back what it logs. State changes and notices are
 * logged during the call, whereas an alert's action and the report of a closed notice arrive
 * through the main queue. Tests of those therefore check first that nothing has happened yet, then
 * run the main loop until it has.
 */
#include "ui/console/ConsoleFrontEnd.h"

#include "platform/RunLoop.h"
#include "support/IgnoringCommandSink.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

namespace relay {
namespace {

TEST(ConsoleFrontEnd, TellsEachChangeAsOneLogLine) {
    vantrel::test::LogCapture log;
    ConsoleFrontEnd console;
    ViewSetup setup;
    setup.statusImage = "status_idle";
    setup.clientCountTitle = "No application connected";
    setup.appName = "Vantrel Relay";
    setup.version = "1.0.0";
    // The setup yields one line, the status with the application's name and version. The initial
    // client title isn't logged but is remembered, so setting the same title next stays silent.
    console.initView(setup);
    console.setClientCountTitle("No application connected"); // unchanged: not repeated
    // Image names are turned into status words, so the log shows "connecting to the headset" and
    // not the file name.
    console.setStatusImage("hourglass.png");
    console.setStatusImage("status_connected");
    console.setStatusImage("exclamation_red.png");
    // Logged as an offer because the item counts as hidden until now.
    console.setReconnectItemHidden(false);
    console.setReconnectItemHidden(false); // unchanged: not repeated
    console.setClientCountTitle("Application connected");
    console.setAutoStartButtonState(true);
    console.setLoggingButtonState(false);
    Notification notification;
    notification.title = "Warning";
    notification.description = "The connection to the headset failed.";
    // The name doesn't appear in the log line, which is built from title and description.
    notification.name = "FireWire Device Disconnected";
    EXPECT_TRUE(console.registerNotificationDelegate());
    EXPECT_TRUE(console.postNotification(notification));

    // Twelve calls on the console give nine lines: the two unchanged values and the delegate
    // registration add none.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "Status: idle (Vantrel Relay 1.0.0)",
                               "Status: connecting to the headset",
                               "Status: headset connected",
                               "Status: headset not connected",
                               "Reconnect: offered",
                               "Clients: Application connected",
                               "Start at login: on",
                               "Recording to file: off",
                               "Notification: Warning: The connection to the headset failed.",
                           }));
}

TEST(ConsoleFrontEnd, AlertIsLoggedAndItsActionRunsLaterOnTheMainQueue) {
    vantrel::test::LogCapture log;
    ConsoleFrontEnd console;
    bool dismissed = false;
    // The action captures a local by reference, so it has to run before this test returns.
    console.showAlert(
        {"Vantrel Relay", "Vantrel Relay is already running.", [&] { dismissed = true; }});
    EXPECT_TRUE(log.contains("Alert: Vantrel Relay: Vantrel Relay is already running."));
    EXPECT_FALSE(dismissed) << "the caller's sequence runs on first";
    // Runs the queued action and returns once it has set the flag; the five seconds only bound a
    // failing run.
    EXPECT_TRUE(
        vantrel::RunLoop::main().runUntil([&] { return dismissed; }, std::chrono::seconds(5)));
}

// A log line stays on no screen: each notice is reported gone, with its tag, so a failure
// warning never holds back the next one.
TEST(ConsoleFrontEnd, ReportsEachNoticeClosedWithItsIdentifier) {
    struct Sink final : vantrel::test::IgnoringCommandSink {
        void notificationClosed(const std::optional<std::string>& identifier) override {
            // A notice without an identifier is recorded as "-", which keeps it apart from a
            // tagged one in the list.
            closed.push_back(identifier.value_or("-"));
        }
        std::vector<std::string> closed;
    } sink;
    vantrel::test::LogCapture log;
    // The console is given a pointer to the sink, which is declared earlier and so outlives it.
    ConsoleFrontEnd console(&sink);
    Notification warning;
    warning.title = "Warning";
    warning.identifier = "connectDisconnect";
    Notification welcome;
    welcome.title = "Welcome";
    EXPECT_TRUE(console.postNotification(warning));
    EXPECT_TRUE(console.postNotification(welcome));
    EXPECT_TRUE(sink.closed.empty()) << "reported later, on the main queue";
    // Waits for both reports, since stopping at the first would leave the second one unchecked.
    EXPECT_TRUE(vantrel::RunLoop::main().runUntil([&] { return sink.closed.size() == 2; },
                                                  std::chrono::seconds(5)));
    // Reports come in posting order: the tagged warning, then the welcome, whose identifier was
    // left unset.
    EXPECT_EQ(sink.closed, (std::vector<std::string>{"connectDisconnect", "-"}));
}

} // namespace
} // namespace relay
