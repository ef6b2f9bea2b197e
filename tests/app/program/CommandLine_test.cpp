/*
 * Covers the way from arguments to usable options. parseRelayOptions lays a list of arguments over
 * optional starting values and gives either options or an error text, while checkRelayOptions
 * looks at the file system afterwards and answers with an empty string when it finds nothing
 * wrong. Beside these, instanceName derives a relay's name from its settings folder, and
 * onlyStoresSwitches decides from the raw arguments whether a start merely stores settings. The
 * larger tests are tables, each row one input with the result expected of it.
 */
#include "program/CommandLine.h"

#include "relayworld/TempDir.h"
#include "support/ScopedEnv.h"

#include <gtest/gtest.h>

#include <fstream>

namespace relay {
namespace {

TEST(CommandLine, DefaultsAreTheRelaysOwn) {
    // The list holds no program name, so an empty one is a plain start.
    auto parsed = parseRelayOptions({});
    ASSERT_TRUE(parsed.options) << parsed.error;
    const RelayOptions& o = *parsed.options;
    EXPECT_EQ(o.port, 13854);
    EXPECT_FALSE(o.listenAll);
    EXPECT_TRUE(o.allowedUsers.empty());
    EXPECT_FALSE(o.allowAllUsers);
    EXPECT_EQ(o.deviceDir, "/dev");
    EXPECT_TRUE(o.devices.empty());
    EXPECT_EQ(o.headset, "") << "no pin: any headset";
    EXPECT_DOUBLE_EQ(o.dispatchInterval, 0.02);
    // These two are optional values: false here means not given, which differs from a given no,
    // held as a set value of false. Comparing them with a plain false would fail.
    EXPECT_FALSE(o.autoStart);
    EXPECT_FALSE(o.enableLogging);
    EXPECT_FALSE(o.listPorts || o.help || o.version);
}

TEST(CommandLine, ValuesInBothSpellingsAreRead) {
    auto parsed = parseRelayOptions({"--port=0",
                                     "--listen-all",
                                     "--device-dir",
                                     "/srv/dev",
                                     "--device",
                                     "LumoPulse=/dev/rfcomm0",
                                     "--device=LumoPulseMobile-2=/dev/ttyUSB1",
                                     "--dispatch-interval",
                                     "0",
                                     "--max-line-length=256",
                                     "--max-queued-output",
                                     "8192",
                                     "--auto-start=no",
                                     "--enable-logging",
                                     "yes",
                                     "--list-ports",
                                     "--headset",
                                     "LumoPulseMobile-2",
                                     "--device",
                                     "LumoPulseMobile-3=bluetooth:0a:1b:2c:3d:4e:5f"});
    ASSERT_TRUE(parsed.options) << parsed.error;
    const RelayOptions& o = *parsed.options;
    // A given 0 has to survive as a value and must not fall back to the default 13854.
    EXPECT_EQ(o.port, 0);
    EXPECT_TRUE(o.listenAll);
    EXPECT_EQ(o.deviceDir, "/srv/dev");
    ASSERT_EQ(o.devices.size(), 3u);
    EXPECT_EQ(o.devices[0].name, "LumoPulse");
    EXPECT_EQ(o.devices[0].path, "/dev/rfcomm0");
    // In --device=NAME=PATH the first "=" ends the option, the second the name.
    EXPECT_EQ(o.devices[1].name, "LumoPulseMobile-2");
    EXPECT_EQ(o.devices[1].path, "/dev/ttyUSB1");
    // A Bluetooth headset by its address, spelt as BlueZ spells it.
    EXPECT_EQ(o.devices[2].path, "bluetooth:0A:1B:2C:3D:4E:5F");
    EXPECT_TRUE(isBluetoothDevice(o.devices[2]));
    EXPECT_FALSE(isBluetoothDevice(o.devices[1]));
    EXPECT_DOUBLE_EQ(o.dispatchInterval, 0);
    EXPECT_EQ(o.maxLineLength, 256u);
    EXPECT_EQ(o.maxQueuedOutput, 8192u);
    EXPECT_EQ(o.autoStart, std::optional<bool>(false));
    EXPECT_EQ(o.enableLogging, std::optional<bool>(true));
    EXPECT_TRUE(o.listPorts);
    EXPECT_EQ(o.headset, "LumoPulseMobile-2");
}

TEST(CommandLine, BadInputNamesTheOption) {
    // mentions is a piece the error text must contain: the option's name, the offending value, or
    // part of the explanation where the wording itself matters.
    struct Case {
        std::vector<std::string> args;
        const char* mentions;
    };
    // Several rows sit close to accepted input. YES is refused although yes is read, so case
    // counts; 1e3 is a number but not a port in plain digits; 4095 falls short where 8192 passes;
    // the value of twenty nines exceeds 64 bits and must be refused, not wrapped round. LumoPulse2
    // is refused while LumoPulse and LumoPulseMobile-2 are good names. A device name given twice
    // is an error even with different paths, and switches that take no value refuse one after the
    // equals sign.
    const std::vector<Case> cases = {
        {{"--port", "-1"}, "--port"},
        {{"--port", "1e3"}, "--port"},
        {{"--dispatch-interval", "10.5"}, "--dispatch-interval"},
        {{"--dispatch-interval", "inf"}, "--dispatch-interval"},
        {{"--max-queued-output", "4095"}, "--max-queued-output"},
        {{"--max-line-length", "99999999999999999999"}, "--max-line-length"},
        {{"--auto-start", "YES"}, "--auto-start"},
        {{"--device", "=/dev/ttyUSB0"}, "--device"},
        {{"--device", ".hidden=/dev/ttyUSB0"}, "--device"},
        {{"--device", "Lumo="}, "--device"},
        {{"--device", "LumoPulse=/dev/a", "--device", "LumoPulse=/dev/b"}, "LumoPulse"},
        // Names that would be listed but never connected.
        {{"--device", "Lumo=/dev/rfcomm0"}, "never connects a headset named Lumo;"},
        {{"--device", "LumoX=/dev/rfcomm0"}, "never connects a headset named LumoX;"},
        {{"--device", "SorrelOne=/dev/rfcomm0"}, "it connects LumoPulse, or a name that holds"},
        {{"--device", "LumoPulse2=/dev/rfcomm0"}, "LumoPulse2"},
        {{"--device", "LumoPulse=bluetooth:00:11:22:33:44"}, "ADDRESS as 00:11:22:33:44:55"},
        {{"--device", "LumoPulse=bluetooth:00-11-22-33-44-55"}, "ADDRESS as 00:11:22:33:44:55"},
        {{"--device", "LumoPulse=bluetooth:0g:11:22:33:44:55"}, "ADDRESS as 00:11:22:33:44:55"},
        {{"--device-dir", ""}, "--device-dir"},
        // A pin to a name the relay never opens would leave it opening nothing, ever.
        {{"--headset", ""}, "--headset"},
        {{"--headset", "tty/LumoPulse"}, "--headset"},
        {{"--headset", "SorrelOne"}, "never connects a headset named SorrelOne;"},
        {{"--allow-user", "no-such-user-here"},
         "bad value 'no-such-user-here' for --allow-user: a login name or user number"},
        {{"--allow-user", ""}, "--allow-user"},
        {{"--allow-user", "-1"}, "--allow-user"},
        {{"--allow-all-users=yes"}, "--allow-all-users"},
        {{"--help=1"}, "--help"},
        {{"-x"}, "-x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        auto parsed = parseRelayOptions(c.args);
        // A failed parse gives no options at all, so a caller cannot go on with half of them read.
        EXPECT_FALSE(parsed.options);
        EXPECT_NE(parsed.error.find(c.mentions), std::string::npos) << parsed.error;
    }
}

// Users are named by login name or number, repeatedly; the command line's replace the file's.
TEST(CommandLine, AllowedUsersAreNamedOrNumberedAndReplaceTheFiles) {
    // root is user number 0, so the first and last arguments name the same user, and the list
    // keeps that number once: 0 and 4711.
    auto parsed =
        parseRelayOptions({"--allow-user", "root", "--allow-user=4711", "--allow-user", "0"});
    ASSERT_TRUE(parsed.options) << parsed.error;
    EXPECT_EQ(parsed.options->allowedUsers, (std::vector<uid_t>{0, 4711}));
    EXPECT_FALSE(parsed.options->allowAllUsers);

    RelayOptions fromFile;
    fromFile.allowedUsers = {4711};
    // One --allow-user drops the whole list of the starting options: 42 stands alone and 4711 is
    // gone, not joined to it.
    auto over = parseRelayOptions({"--allow-user", "42", "--allow-all-users"}, fromFile);
    ASSERT_TRUE(over.options) << over.error;
    EXPECT_EQ(over.options->allowedUsers, (std::vector<uid_t>{42}));
    EXPECT_TRUE(over.options->allowAllUsers);
    // Without any --allow-user the starting list stays, even though another option is given.
    auto kept = parseRelayOptions({"--port", "1"}, fromFile);
    ASSERT_TRUE(kept.options);
    EXPECT_EQ(kept.options->allowedUsers, (std::vector<uid_t>{4711}));
}

TEST(CommandLine, CheckLooksAtTheMachine) {
    vantrel::relayworld::TempDir dir;
    const auto plainFile = dir.path() / "file";
    // The unnamed stream closes at the end of this statement, so the file is on disk before the
    // checks look at it.
    std::ofstream(plainFile) << "x";

    RelayOptions good;
    good.deviceDir = dir.path();
    // /dev/null serves as a device node that every Linux machine has, so the test needs no serial
    // hardware.
    good.devices = {{"LumoPulse", "/dev/null"}};
    EXPECT_EQ(checkRelayOptions(good), "");

    // A Bluetooth headset has no node to look at: BlueZ offers it, or will once it is paired.
    RelayOptions bluetooth = good;
    bluetooth.devices = {{"LumoPulse", "bluetooth:00:11:22:33:44:55"}};
    EXPECT_EQ(checkRelayOptions(bluetooth), "");

    // Each faulty set is a copy of the good one with a single field changed, so the complaint can
    // have only that cause.
    RelayOptions notADirectory = good;
    notADirectory.deviceDir = plainFile;
    EXPECT_NE(checkRelayOptions(notADirectory).find("not a directory"), std::string::npos);

    RelayOptions notADevice = good;
    notADevice.devices = {{"LumoPulse", plainFile}};
    EXPECT_NE(checkRelayOptions(notADevice).find("not a serial"), std::string::npos);

    RelayOptions missing = good;
    missing.devices = {{"LumoPulse", dir.path() / "gone"}};
    EXPECT_NE(checkRelayOptions(missing).find("gone"), std::string::npos);
}

// The name a relay of several gives its recording and login item: its folder's, in the
// characters a file name takes; none for the user's own folder however it is spelt.
TEST(CommandLine, AnInstanceIsNamedAfterItsSettingsFolder) {
    vantrel::relayworld::TempDir dir;
    // This moves the user's own settings folder to config/vantrel-relay under the temporary one.
    // The guard is a named variable because the setting must last through the loop below.
    const vantrel::test::ScopedEnv config("XDG_CONFIG_HOME", (dir.path() / "config").string());
    // None of these folders is created, so the naming has to work from the path alone. The second
    // row reaches the own folder by way of x and back, with a trailing slash, and still gives no
    // name. A trailing slash leaves the last path element empty, so subject-b must come from the
    // element before it. In Room 2 (east) the two spaces and brackets become one underscore each,
    // hence the double one before east. The root folder has no name to take and gets a fixed one.
    const struct {
        std::filesystem::path folder;
        const char* name;
    } cases[] = {
        {dir.path() / "config" / "vantrel-relay", ""},
        {dir.path() / "config" / "x" / ".." / "vantrel-relay" / "", ""},
        {dir.path() / "lab" / "subject-a", "subject-a"},
        {dir.path() / "lab" / "subject-b" / "", "subject-b"},
        {dir.path() / "lab" / "Room 2 (east)", "Room_2__east_"},
        {"/", "instance"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(instanceName(c.folder), c.name) << c.folder;
    }
}

// Only the two switches (and the folder they belong to) make a start that stores and ends.
TEST(CommandLine, OnlyTheSwitchesAloneStoreWithoutRunning) {
    // A row is true when at least one of the two switches is given with its value and nothing but
    // --settings-dir stands beside it. The folder alone, an empty list, any further option such as
    // --port or -v, and a switch lacking its value all give false.
    const struct {
        std::vector<std::string> args;
        bool storesOnly;
    } cases[] = {
        {{"--enable-logging", "no"}, true},
        {{"--auto-start=yes", "--enable-logging", "yes"}, true},
        {{"--settings-dir", "/tmp/lab", "--auto-start", "no"}, true},
        {{"--settings-dir", "/tmp/lab"}, false},
        {{"--enable-logging", "no", "--port", "0"}, false},
        {{"--enable-logging", "no", "-v"}, false},
        {{"--enable-logging"}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(onlyStoresSwitches(c.args), c.storesOnly) << ::testing::PrintToString(c.args);
    }
}

} // namespace
} // namespace relay
