/*
 * Drives the start of the relay program with its effects caught: alerts are read back from a
 * recording front-end, and a process exit becomes a noted status. A lock is taken first and handed
 * to the application by pointer; a refused one ends the start before any server exists. Listen
 * outcomes are fed in by hand, so those cases need no real port. The last test reads the systemd
 * unit as plain text, where the exit status of the refused start turns up again.
 */
#include "program/Application.h"

#include "platform/UserDefaults.h"
#include "program/RelayLock.h"
#include "relayworld/TempDir.h"
#include "server/ClientServer.h"
#include "support/LogCapture.h"
#include "support/RecordingFrontEnd.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace relay {
namespace {

namespace fs = std::filesystem;
using vantrel::relayworld::TempDir;

// One application in a temporary settings folder, with a recording front-end.
struct AppWorld {
    // The lock may be null, as in the listen test, which never launches the application. One that
    // is given must stay alive as long as the application may look at it, since only its address
    // goes into the settings.
    explicit AppWorld(const RelayLock* lock, bool headless = false) {
        Application::Settings settings;
        settings.frontEnd = &frontEnd;
        settings.userDefaults = &defaults;
        settings.customerPath = settingsDir() / "Customer.plist";
        settings.autostartDir = dir.path() / "autostart";
        settings.programPath = "/usr/bin/vantrel-relay";
        settings.instanceLock = lock;
        settings.headless = headless;
        // Noted instead of carried out, so the test process lives on and can tell whether an exit
        // was asked for.
        settings.exitProcess = [this](int status) { exitStatus = status; };
        application = std::make_unique<Application>(std::move(settings));
    }
    fs::path settingsDir() const { return dir.path() / "vantrel-relay"; }

    // The order of these members matters: defaults takes its path from dir while being built, and
    // application is given pointers to frontEnd and defaults, so it comes last and is destroyed
    // first.
    TempDir dir;
    vantrel::test::RecordingFrontEnd frontEnd;
    vantrel::UserDefaults defaults{dir.path() / "vantrel-relay" / "defaults.plist"};
    std::optional<int> exitStatus;
    std::unique_ptr<Application> application;
};

TEST(RelayLock, OneHolderPerFileAndTheRefusedOneLearnsWho) {
    TempDir dir;
    // The settings folder does not exist yet, so a held lock also shows that acquire makes it.
    const fs::path file = dir.path() / "settings" / "relay.lock";
    {
        const RelayLock first = RelayLock::acquire(file);
        ASSERT_TRUE(first.held()) << first.error().message();
        // The second acquire is refused even inside one process, which lets a single test play
        // both copies; the holder it reports is therefore this process's own number.
        const RelayLock second = RelayLock::acquire(file);
        EXPECT_FALSE(second.held());
        EXPECT_TRUE(second.heldElsewhere());
        EXPECT_EQ(second.holder(), std::optional<pid_t>(::getpid()));
        const RelayLock elsewhere = RelayLock::acquire(dir.path() / "other" / "relay.lock");
        EXPECT_TRUE(elsewhere.held());
    }
    EXPECT_TRUE(RelayLock::acquire(file).held()) << "the lock outlived its holder";

    // No folder can be made under /proc, so this fails without another holder: heldElsewhere stays
    // false and error tells the cause.
    const RelayLock unopenable = RelayLock::acquire("/proc/vantrel-relay/relay.lock");
    EXPECT_FALSE(unopenable.held());
    EXPECT_FALSE(unopenable.heldElsewhere());
    EXPECT_TRUE(unopenable.error());
}

// The desktop program's second copy: the alert, nothing written, status 3 once dismissed.
TEST(Application, StartRefusedByTheLockShowsTheAlertAndWritesNothing) {
    // The lock lies in a folder of its own, so its file cannot be mistaken for something the
    // refused application wrote.
    TempDir lockDir;
    const RelayLock first = RelayLock::acquire(lockDir.path() / "relay.lock");
    const RelayLock second = RelayLock::acquire(lockDir.path() / "relay.lock");
    ASSERT_TRUE(second.heldElsewhere());

    AppWorld world(&second);
    EXPECT_FALSE(world.application->applicationDidFinishLaunching());
    const auto alerts = world.frontEnd.alerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].messageText, "Vantrel Relay");
    EXPECT_NE(alerts[0].informativeText.find("already running"), std::string::npos);
    EXPECT_TRUE(world.frontEnd.notifications().empty());
    EXPECT_FALSE(fs::exists(world.settingsDir()));
    EXPECT_FALSE(fs::exists(world.dir.path() / "autostart"));
    EXPECT_EQ(world.application->coordinator().server(), nullptr);

    EXPECT_FALSE(world.exitStatus);
    // The exit waits for the user: no status is set until the alert's callback runs, here called
    // by hand.
    alerts[0].onDismiss();
    EXPECT_EQ(world.exitStatus, std::optional<int>(3));
}

// The desktop program with a bad settings file: the alert, and the start goes on.
TEST(Application, ABadSettingsFileIsAlertedAndTheStartGoesOn) {
    TempDir dir;
    Application::Settings settings;
    vantrel::test::RecordingFrontEnd frontEnd;
    vantrel::UserDefaults defaults(dir.path() / "defaults.plist");
    settings.frontEnd = &frontEnd;
    settings.userDefaults = &defaults;
    settings.customerPath = dir.path() / "Customer.plist";
    settings.autostartDir = dir.path() / "autostart";
    settings.programPath = "/usr/bin/vantrel-relay";
    // Port 0 asks the system for any free port, so a relay already running on the machine does not
    // disturb the test.
    settings.coordinator.server.port = 0;
    settings.settingsFileError = "/home/u/.config/vantrel-relay/relay.conf:3: unknown key 'prot'";
    settings.exitProcess = [](int) {};
    vantrel::test::LogCapture logs;
    Application application(std::move(settings));
    EXPECT_TRUE(application.applicationDidFinishLaunching());
    const auto alerts = frontEnd.alerts();
    ASSERT_EQ(alerts.size(), 1u);
    // rfind from position 0 is a prefix test: the alert must begin with the file's error as given,
    // followed by a line break.
    EXPECT_EQ(alerts[0].informativeText.rfind("/home/u/.config/vantrel-relay/relay.conf:3: "
                                              "unknown key 'prot'\n",
                                              0),
              0u);
    EXPECT_NE(application.coordinator().server(), nullptr);
    application.coordinator().stop();
}

// What the desktop program shows when addresses cannot listen; an address the machine lacks is
// only logged.
TEST(Application, ListenProblemsAreNamedAndTakenAddressesAlerted) {
    const auto inUse = std::make_error_code(std::errc::address_in_use);
    const auto missing = std::make_error_code(std::errc::address_not_available);
    struct Case {
        ListenOutcome outcome;
        const char* line;
        bool alert;
    };
    // An outcome holds the port, the addresses that listen, and the failed ones with their error
    // and a taken flag; an alert is expected just where a failure has that flag. Expected lines
    // ending in a colon stop where the system's own error text would follow. In the last case the
    // outcome's port is 0 while the line names 13854, so that number cannot come from the outcome.
    const Case cases[] = {
        {{4000, {"127.0.0.1:4000", "[::1]:4000"}, {}},
         "Listening on port 4000: 127.0.0.1:4000 and [::1]:4000",
         false},
        {{4000, {"[::1]:4000"}, {{"127.0.0.1:4000", inUse, true}}},
         "Listening on port 4000: [::1]:4000 only; 127.0.0.1:4000 is taken (127.0.0.1:4000: ",
         true},
        {{4000, {"127.0.0.1:4000"}, {{"[::1]:4000", missing, false}}},
         "Listening on port 4000: 127.0.0.1:4000 only; [::1]:4000 cannot be served",
         false},
        {{0, {}, {{"127.0.0.1:4000", inUse, true}, {"[::1]:4000", inUse, true}}},
         "Not listening on port 13854, no application can reach the relay (127.0.0.1:4000: ",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        vantrel::test::LogCapture logs;
        AppWorld world(nullptr);
        world.application->serverDidListen(c.outcome);
        EXPECT_TRUE(logs.contains(c.line));
        EXPECT_EQ(world.frontEnd.alerts().size(), c.alert ? 1u : 0u);
        EXPECT_FALSE(world.exitStatus);
    }
}

} // namespace
} // namespace relay

namespace relay {
namespace {

// The systemd unit restarts only what a restart can mend, and leaves start at login alone.
TEST(ServiceUnit, RestartsNeitherUsageErrorsNorASecondRelayAndKeepsTheLoginSwitch) {
    const std::string unit =
        vantrel::relayworld::readText(fs::path(VANTREL_RESOURCE_DIR) / "vantrel-relay.service");
    // An empty text would pass the last check below, which looks for something absent.
    ASSERT_FALSE(unit.empty());
    // The line breaks on both sides pin the whole line, so an added status or a leading comment
    // sign fails. Status 3 is the one asked for when the refused start's alert is dismissed.
    EXPECT_NE(unit.find("\nRestartPreventExitStatus=2 3\n"), std::string::npos);
    EXPECT_NE(unit.find("\nExecStart=@bindir@/vantrel-relay\n"), std::string::npos);
    EXPECT_EQ(unit.find("--auto-start"), std::string::npos);
}

} // namespace
} // namespace relay
