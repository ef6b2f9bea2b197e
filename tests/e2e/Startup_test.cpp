// Start-up of the relay program: settings, login item, single instance, version guard and
// the command line, each with a fresh user's folders.

#include "relayworld/TempDir.h"
#include "support/LoopbackClient.h"
#include "support/TestWorld.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace relay::e2e {
namespace {

using namespace vantrel::relayworld;
using namespace vantrel::test;
using vantrel::test::TestWorld;
using namespace std::chrono_literals;

// Starts the relay, waits until start-up is over (it listens), and ends it with SIGTERM.
void runOnce(TestWorld& world, std::vector<std::string> args = {}) {
    // The world keeps the process and hands out a reference, so the relay must be used while
    // `world` lives. A test that needs to watch a start fail uses launchRelay instead, which does
    // not wait for the port.
    auto& relay = world.startRelay(std::move(args));
    relay.signal(SIGTERM);
    // A fatal assertion in a helper leaves only this helper; the calling test goes on, so its
    // later checks still run after a relay that did not end with 0.
    ASSERT_EQ(relay.waitExit(5s), std::optional<int>(0)) << relay.stderrText();
}

TEST(Startup, FirstRunAlignsTheLoginItemWithTheCustomerSettings) {
    struct Case {
        bool autoStart;
        bool entryExpected;
    };
    // Both values are tried because a missing entry proves something only beside a run that
    // creates one.
    for (const Case& c : {Case{true, true}, Case{false, false}}) {
        SCOPED_TRACE(c.autoStart);
        // A new world in every round keeps the login item of the `true` case from being found by
        // the `false` case.
        TestWorld world;
        world.writeCustomer(c.autoStart, false);
        runOnce(world);
        EXPECT_EQ(std::filesystem::exists(world.autostartEntry()), c.entryExpected);
        EXPECT_EQ(world.defaultsBool("autoStart"), std::optional<bool>(c.autoStart));
        // The customer file was written before the start but the stamp was not, so the stamp found
        // here comes from the first run itself.
        EXPECT_EQ(world.defaultsString("defaultVersion"),
                  std::optional<std::string>(VANTREL_VERSION));
        EXPECT_EQ(world.customerBool("autoStart"), std::optional<bool>(c.autoStart));
        if (c.entryExpected) {
            std::ifstream entry(world.autostartEntry());
            // Stream-buffer iterators read the file unformatted, spaces and line ends included;
            // the empty braces are the end-of-file iterator.
            std::string text((std::istreambuf_iterator<char>(entry)), {});
            EXPECT_NE(text.find("Exec="), std::string::npos) << text;
        }
    }
}

// Three starts share one world: the first turns both switches on, the second has no arguments and
// must report the saved values, and the third turns one switch off and must leave the other alone.
TEST(Startup, SwitchesFromTheCommandLineSurviveARestartAndKeepOtherKeys) {
    TestWorld world;
    // Both settings start as false, so the true values checked below can come only from the
    // switches.
    world.writeCustomer(false, false);
    runOnce(world, {"--auto-start", "yes", "--enable-logging", "yes"});
    EXPECT_TRUE(std::filesystem::exists(world.autostartEntry()));
    EXPECT_EQ(world.customerBool("autoStart"), std::optional<bool>(true));
    EXPECT_EQ(world.customerBool("enableLogging"), std::optional<bool>(true));

    // This start is kept running instead of going through runOnce, because its log is needed to
    // show which values it took from the saved settings.
    auto& relay = world.startRelay();
    EXPECT_NE(relay.stderrText().find("Recording to file: on"), std::string::npos)
        << relay.stderrText();
    EXPECT_NE(relay.stderrText().find("Start at login: on"), std::string::npos);
    relay.signal(SIGTERM);
    ASSERT_EQ(relay.waitExit(5s), std::optional<int>(0));
    EXPECT_EQ(world.customerBool("enableLogging"), std::optional<bool>(true));
    EXPECT_TRUE(std::filesystem::exists(world.autostartEntry()));

    // Only one switch is given, so a rewrite that saved defaults for the switches left out would
    // turn enableLogging back to false and fail below.
    runOnce(world, {"--auto-start", "no"});
    EXPECT_FALSE(std::filesystem::exists(world.autostartEntry()));
    EXPECT_EQ(world.customerBool("autoStart"), std::optional<bool>(false));
    EXPECT_EQ(world.customerBool("enableLogging"), std::optional<bool>(true));
    // The key the relay does not know was kept through every rewrite.
    auto read = world.settingsDir() / "Customer.plist";
    std::ifstream in(read);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("keptKey"), std::string::npos);
}

// One relay per settings folder: a second on the same settings names the first and ends with
// status 3 before it writes or binds anything; a relay with settings of its own (the demo)
// runs beside them.
TEST(Startup, SecondRelayOnTheSameSettingsEndsWithStatusThree) {
    TestWorld world;
    auto& first = world.startRelay();
    // The port is noted now because the client that later proves the first relay still serves must
    // reach this very process.
    const auto port = world.port();
    const auto defaultsFile = world.settingsDir() / "defaults.plist";
    // The time is taken after the first relay has finished its start-up writes and before the
    // second is launched; an unchanged time afterwards shows that the second did not write the
    // file.
    const auto written = std::filesystem::last_write_time(defaultsFile);

    // Port 0 asks for a free port, so the second relay cannot fail over a port already in use and
    // status 3 has to come from the shared settings. The auto-start switch gives it something to
    // write: had it got past the check, a login item would exist.
    auto second = world.launchRelay({"--port", "0", "--auto-start", "yes"});
    EXPECT_EQ(second->waitExit(5s), std::optional<int>(3)) << second->stderrText();
    EXPECT_NE(second->stderrText().find("vantrel-relay: another relay (process " +
                                        std::to_string(first.pid()) +
                                        ") runs with the settings in " +
                                        world.settingsDir().string() + "; this one ends"),
              std::string::npos)
        << second->stderrText();
    EXPECT_EQ(second->stderrText().find("Listening on port"), std::string::npos);
    EXPECT_EQ(std::filesystem::last_write_time(defaultsFile), written);
    EXPECT_FALSE(std::filesystem::exists(world.autostartEntry()));

    // A second world has its own settings folder, so its relay must start although the first still
    // runs.
    TestWorld other;
    auto& beside = other.startRelay();

    // The first relay must have survived both the refused start and the neighbour, and it must
    // still accept a client on its old port.
    EXPECT_TRUE(first.running());
    LoopbackClient client(port);
    EXPECT_TRUE(client.configure(false));
    for (auto* relay : {&first, &beside}) {
        relay->signal(SIGTERM);
        EXPECT_EQ(relay->waitExit(5s), std::optional<int>(0));
    }
    // The lock goes with its process: the next start runs.
    runOnce(world);
}

// A stamp above the program's own ends the start with status 1 and says why and what to do,
// before anything is shown or written; a stamp that is no version is replaced with the
// program's, the other settings kept.
TEST(Startup, VersionGuardComparesNumericallyAndSaysWhyItStops) {
    struct Case {
        const char* stored;
        bool runs;
        const char* afterwards; // the stamp after the start
    };
    // The rows hold while the program's version is at least 0.10 and below 1.0.10; past that, the
    // table needs new rows. Number by number matters: for a program at 1.0.9, the stamp 1.0.10 is
    // newer because 10 is above 9, while a text comparison would stop at 1 against 9 and call it
    // older. The 0.10 row also shows that an older stamp is left as it is, not raised.
    for (const Case& c : {Case{"99.0", false, "99.0"}, Case{"1.0.10", false, "1.0.10"},
                          Case{"2.0.0", false, "2.0.0"}, Case{"0.10", true, "0.10"},
                          Case{VANTREL_VERSION, true, VANTREL_VERSION},
                          Case{"zz.top", true, VANTREL_VERSION}, Case{"", true, VANTREL_VERSION}}) {
        SCOPED_TRACE(c.stored);
        TestWorld world;
        // Auto-start is on, so a start that gets past the guard adds a login item, and its absence
        // after a refused start means something.
        world.writeCustomer(true, false);
        // This unrelated key is stored before the start and read back at the end, to show that
        // neither a refusal nor a replaced stamp disturbs its neighbours.
        world.setDefaultsString("defaultPortNumber", "kept");
        world.setDefaultsString("defaultVersion", c.stored);
        // launchRelay is used because the refused rows never listen; only the rows that run are
        // then waited for and signalled, while the others must end by themselves.
        auto relay = world.launchRelay();
        if (c.runs) {
            EXPECT_NE(TestWorld::waitForPort(*relay), 0) << relay->stderrText();
            relay->signal(SIGTERM);
        }
        EXPECT_EQ(relay->waitExit(5s), std::optional<int>(c.runs ? 0 : 1)) << relay->stderrText();
        // The log is taken after the exit, since several checks below are about lines that must
        // not appear.
        const std::string log = relay->stderrText();
        // Comparing two truth values checks both directions at once: the line must be there when
        // the relay runs and missing when it is refused.
        EXPECT_EQ(log.find("Listening on port") != std::string::npos, c.runs) << log;
        if (!c.runs) {
            EXPECT_NE(log.find(std::string("written by Vantrel Relay ") + c.stored),
                      std::string::npos)
                << log;
            EXPECT_NE(log.find("defaults.plist"), std::string::npos) << log;
        }
        // The guard comes first: a start it ends welcomes no one and adds no login item.
        EXPECT_EQ(log.find("Notification: Welcome to Vantrel Relay") != std::string::npos, c.runs)
            << log;
        EXPECT_EQ(std::filesystem::exists(world.autostartEntry()), c.runs);
        // The conversion to std::string makes this a comparison of text; two plain `const char*`
        // values would be compared by address. It holds for the rows whose stamp has to change,
        // and those must log the replacement.
        if (c.afterwards != std::string(c.stored)) {
            EXPECT_NE(log.find("is not a version; replaced with"), std::string::npos) << log;
        }
        EXPECT_EQ(world.defaultsString("defaultVersion"), std::optional<std::string>(c.afterwards));
        EXPECT_EQ(world.defaultsString("defaultPortNumber"), std::optional<std::string>("kept"));
    }
}

TEST(Startup, BadCommandLineIsRefusedWithStatusTwoAndWritesNothing) {
    // Every row is one whole command line and needs at least one element, because the trace below
    // reads front(). 65536 is one above the highest TCP port, 65535. In the --device rows one half
    // is kept good so that the other is at fault: the unsuitable names point at /dev/null, which
    // exists, while the bad paths carry the accepted name LumoPulse.
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"},
        {"--port", "65536"},
        {"--port", "http"},
        {"--port"},
        {"--auto-start", "maybe"},
        {"--enable-logging"},
        {"--dispatch-interval", "-1"},
        {"--dispatch-interval", "nan"},
        {"--max-line-length", "10"},
        {"--max-queued-output", "lots"},
        {"--device", "noequals"},
        {"--device", "bad/name=/dev/null"},
        {"--device", "LumoPulse=/nonexistent-device"},
        {"--device", "LumoPulse=/etc/hostname"},
        {"--device", "SorrelOne=/dev/null"},
        {"--device-dir", "/nonexistent-directory"},
        {"--listen-all=yes"},
        {"stray"},
    };
    for (const auto& args : cases) {
        // The trace shows at most two words: the second row reads "--port 65536", the fourth just
        // "--port".
        SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args[1] : ""));
        TestWorld world;
        auto relay = world.launchRelay(args);
        EXPECT_EQ(relay->waitExit(5s), std::optional<int>(2));
        EXPECT_NE(relay->stderrText().find("vantrel-relay: "), std::string::npos);
        EXPECT_NE(relay->stderrText().find("--help"), std::string::npos);
        // The folder itself must be missing, not merely empty: this world never wrote settings, so
        // its presence would mean the relay created it before checking its arguments.
        EXPECT_FALSE(std::filesystem::exists(world.settingsDir()));
        EXPECT_FALSE(std::filesystem::exists(world.autostartEntry()));
    }
}

// relay.conf gives the options a start without a command line needs; a bad line ends the
// headless relay with status 2, naming file, line and key, before anything is written.
TEST(Startup, TheSettingsFileIsReadAndABadLineEndsWithStatusTwo) {
    TestWorld world;
    // A fresh world has no settings folder yet, so the test makes it before it can place the file.
    std::filesystem::create_directories(world.settingsDir());
    const auto file = world.settingsDir() / "relay.conf";
    vantrel::relayworld::writeText(file, "# options\nverbose = yes\n");
    auto& relay = world.startRelay();
    EXPECT_TRUE(relay.waitForStderr("TCP port is", 5s)) << "verbose = yes shows the trace";
    relay.signal(SIGTERM);
    EXPECT_EQ(relay.waitExit(5s), std::optional<int>(0));

    TestWorld fresh;
    std::filesystem::create_directories(fresh.settingsDir());
    const auto badFile = fresh.settingsDir() / "relay.conf";
    // The first line is valid and the second has the unknown key, so the ":2:" expected below
    // shows that lines are counted from one and that reading went on past a good line.
    vantrel::relayworld::writeText(badFile, "verbose = yes\nprot = 4000\n");
    auto refused = fresh.launchRelay();
    EXPECT_EQ(refused->waitExit(5s), std::optional<int>(2));
    EXPECT_NE(
        refused->stderrText().find("vantrel-relay: " + badFile.string() + ":2: unknown key 'prot'"),
        std::string::npos)
        << refused->stderrText();
    // The test put relay.conf there itself, so a count of exactly one means the refused start
    // added nothing.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator(fresh.settingsDir())) {
        ++files;
    }
    EXPECT_EQ(files, 1u) << "a refused start wrote settings";
    auto help = fresh.launchRelay({"--help"});
    EXPECT_EQ(help->waitExit(5s), std::optional<int>(0)) << "--help despite the bad file";

    // A named pipe nobody writes to would hold the start for ever: refused at once instead.
    TestWorld piped;
    std::filesystem::create_directories(piped.settingsDir());
    const auto pipeFile = piped.settingsDir() / "relay.conf";
    ASSERT_EQ(::mkfifo(pipeFile.c_str(), 0600), 0);
    // Opening a pipe for reading normally blocks until a writer comes; a relay that tried it would
    // still be running after five seconds and fail the wait.
    auto pipeRefused = piped.launchRelay();
    EXPECT_EQ(pipeRefused->waitExit(5s), std::optional<int>(2)) << pipeRefused->stderrText();
    EXPECT_NE(pipeRefused->stderrText().find("vantrel-relay: " + pipeFile.string() +
                                             ": is a named pipe, not a settings file"),
              std::string::npos)
        << pipeRefused->stderrText();
}

TEST(Startup, HelpAndVersionPrintAndExitZero) {
    TestWorld world;
    auto help = world.launchRelay({"--help"});
    ASSERT_EQ(help->waitExit(5s), std::optional<int>(0));
    for (const char* option :
         {"--port", "--listen-all", "--device-dir", "--device NAME=PATH", "--dispatch-interval",
          "--max-line-length", "--max-queued-output", "--auto-start", "--enable-logging",
          "--list-ports", "--version", "Exit status: 0", "status 1", "status 3"}) {
        EXPECT_NE(help->stdoutText().find(option), std::string::npos) << option;
    }
    auto version = world.launchRelay({"--version"});
    ASSERT_EQ(version->waitExit(5s), std::optional<int>(0));
    // The whole output is compared, so even one extra line on standard output fails; the help text
    // above is only searched for parts.
    EXPECT_EQ(version->stdoutText(), std::string("vantrel-relay ") + VANTREL_VERSION + "\n");
    EXPECT_FALSE(std::filesystem::exists(world.settingsDir()));
}

// Holds TCP `port` (0: a free one) on loopback of `family`; the port it got.
int holdPort(int family, int port, int& fd) {
    // The caller gets the descriptor through `fd` and has to close it; the port stays taken for as
    // long as it is open. SOCK_CLOEXEC keeps a program started later from inheriting the socket.
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // sockaddr_storage is large and aligned enough for either family, so one buffer serves the
    // bind and, later, the answer of getsockname.
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (family == AF_INET) {
        auto* address = reinterpret_cast<sockaddr_in*>(&storage);
        address->sin_family = AF_INET;
        address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address->sin_port = htons(static_cast<std::uint16_t>(port));
        length = sizeof *address;
    } else {
        auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
        address->sin6_family = AF_INET6;
        address->sin6_addr = in6addr_loopback;
        address->sin6_port = htons(static_cast<std::uint16_t>(port));
        length = sizeof *address;
        const int on = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    // The steps run in order and stop at the first failure, which is reported as 0, never a port
    // that was really got. With `port` 0 the system chooses at bind, so getsockname has to come
    // afterwards to learn the number.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
        ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
        return 0;
    }
    // The port is stored in network byte order. Port 4000 is 0x0FA0, which a little-endian machine
    // would read as 0xA00F without ntohs.
    return ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
}

// The same port number is used twice: first with only the IPv4 loopback taken, where the relay
// must run on IPv6 alone and say so, then with both taken, where it must give up.
TEST(Startup, ThePortsThatListenAreNamedAndNoneListeningEndsWithStatusOne) {
    int v4 = -1;
    const int port = holdPort(AF_INET, 0, v4);
    ASSERT_NE(port, 0);
    const std::string p = std::to_string(port);

    TestWorld world;
    auto relay = world.launchRelay({"--port", p});
    ASSERT_TRUE(relay->waitForStderr("Listening on port", 5s)) << relay->stderrText();
    EXPECT_TRUE(relay->waitForStderr(
        "Listening on port " + p + ": [::1]:" + p + " only; 127.0.0.1:" + p + " is taken", 1s))
        << relay->stderrText();
    EXPECT_TRUE(relay->running());
    relay->signal(SIGTERM);
    EXPECT_EQ(relay->waitExit(5s), std::optional<int>(0));

    // The IPv6 side can be taken only now, because the relay that has just ended was itself
    // listening on [::1] with this port.
    int v6 = -1;
    // A failure here is read as a machine without IPv6 loopback; the rest is skipped, as the relay
    // cannot then be shut out on both sides by this means.
    if (holdPort(AF_INET6, port, v6) == 0) {
        ::close(v4);
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    auto refused = world.launchRelay({"--port", p});
    EXPECT_EQ(refused->waitExit(5s), std::optional<int>(1)) << refused->stderrText();
    EXPECT_NE(refused->stderrText().find("Error starting server: 127.0.0.1:" + p),
              std::string::npos);
    EXPECT_NE(refused->stderrText().find("Not listening on port " + p), std::string::npos)
        << refused->stderrText();
    ::close(v4);
    ::close(v6);
}

} // namespace
} // namespace relay::e2e

namespace relay::e2e {
namespace {

// Everything a user reads says which headset names the relay connects: the listing, the log
// when a client finds only other models, and --device, which refuses a name never connected.
TEST(HeadsetNames, ListedButNeverConnectedNamesAreSaidSo) {
    TestWorld world;
    // Links to /dev/null stand in for serial devices: the listing goes by the name of the node.
    // The first name is one the relay only lists; the second holds LumoPulseMobile and so is one
    // it connects.
    std::filesystem::create_symlink("/dev/null", world.devices() / "tty.SorrelBand");
    std::filesystem::create_symlink("/dev/null", world.devices() / "tty.LumoPulseMobile-2");
    auto list = world.launchRelay({"--list-ports"});
    ASSERT_EQ(list->waitExit(5s), std::optional<int>(0)) << list->stderrText();
    const std::string listing = list->stdoutText();
    EXPECT_NE(listing.find("tty.SorrelBand  " + (world.devices() / "tty.SorrelBand").string() +
                           "  headset candidate, never connected"),
              std::string::npos)
        << listing;
    EXPECT_NE(listing.find("tty.LumoPulseMobile-2  " +
                           (world.devices() / "tty.LumoPulseMobile-2").string() +
                           "  headset: the relay connects it"),
              std::string::npos)
        << listing;

    // With the connectable name gone, only the other model is left, which is the situation the log
    // message is about.
    std::filesystem::remove(world.devices() / "tty.LumoPulseMobile-2");
    auto& relay = world.startRelay();
    // Each round is a separate connection, closed at the end of the round. Two are needed, since a
    // message repeated for every client would look right with one.
    for (int i = 0; i < 2; ++i) {
        LoopbackClient client(world.port());
        ASSERT_TRUE(client.configure(false));
        client.readFor(300ms);
    }
    const std::string said = "No headset the relay connects: tty.SorrelBand is listed, but the "
                             "relay connects only tty.LumoPulse, or a name that holds "
                             "LumoPulseMobile";
    // The wait comes before the count, so that the count does not run ahead of the message.
    EXPECT_TRUE(relay.waitForStderr(said, 5s)) << relay.stderrText();
    EXPECT_EQ(relay.stderrCount(said), 1u) << "said once, not at every client";
    relay.signal(SIGTERM);
    EXPECT_EQ(relay.waitExit(5s), std::optional<int>(0));

    // Lumo is merely the beginning of an accepted name, so this also shows that a partial match is
    // not enough. The path exists, which leaves the name as the reason.
    auto refused = world.launchRelay({"--device", "Lumo=/dev/null"});
    EXPECT_EQ(refused->waitExit(5s), std::optional<int>(2));
    EXPECT_NE(refused->stderrText().find("never connects a headset named Lumo;"), std::string::npos)
        << refused->stderrText();
}

TEST(HeadsetNames, ListingADirectoryThatCannotBeReadSaysSoAndFails) {
    TestWorld world;
    const auto locked = world.root() / "locked";
    std::filesystem::create_directories(locked);
    std::filesystem::permissions(locked, std::filesystem::perms::none);
    std::error_code readable;
    // Passing an error code makes the constructor report a failure instead of throwing. If the
    // folder opens despite having no permissions, the user bypasses them, as root does, and the
    // refusal cannot be produced.
    std::filesystem::directory_iterator probe(locked, readable);
    if (!readable) {
        std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
        GTEST_SKIP() << "this user reads every folder (root)";
    }
    auto list = world.launchRelay({"--list-ports", "--device-dir", locked.string()});
    EXPECT_EQ(list->waitExit(5s), std::optional<int>(1));
    EXPECT_NE(list->stderrText().find("vantrel-relay: cannot read the device directory " +
                                      locked.string() + ": Permission denied"),
              std::string::npos)
        << list->stderrText();
    // The permissions are given back so that the world's folder can be cleared away. The checks
    // above are EXPECT, not ASSERT, so a failed one still reaches this line.
    std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
}

} // namespace
} // namespace relay::e2e
