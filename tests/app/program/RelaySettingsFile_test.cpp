/*
 * Covers the relay's settings file from reading to rewriting. readRelayStartOptions lays the
 * command line over the file and the file over the defaults, and checkRelayOptions afterwards
 * tests the resulting paths against the machine. storeHeadsetChoice edits the same file in place
 * of the user, so the tests read its result back through apply. Faults come back as texts, with an
 * empty one for success, and they name the file and, where there is one, the line. A file with a
 * fault contributes nothing, not even its good lines.
 */
#include "program/RelaySettingsFile.h"

#include "relayworld/TempDir.h"
#include "support/ScopedEnv.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <sys/stat.h>

namespace relay {
namespace {

namespace fs = std::filesystem;
using vantrel::relayworld::TempDir;
using vantrel::relayworld::writeText;

// The order is part of the comparison. The last test uses the number of these keys to see that the
// shipped example has a line for each.
TEST(RelaySettingsFile, KeysAreTheLongOptionsButTheSwitchesAndTheOneShotOnes) {
    EXPECT_EQ(RelaySettingsFile::keys(),
              (std::vector<std::string>{"port", "listen-all", "allow-user", "allow-all-users",
                                        "device-dir", "recording-dir", "device", "headset",
                                        "dispatch-interval", "max-line-length", "max-queued-output",
                                        "verbose"}));
}

// A path the file gives that the machine refuses is named as the file wrote it, at its line,
// whatever line comes before; one the command line replaces is no fault of the file's.
TEST(RelaySettingsFile, APathStartingWithTildeIsInTheHomeFolderAndABadOneNamesItsLine) {
    TempDir dir;
    const fs::path home = dir.path() / "home";
    fs::create_directories(home / "recordings");
    // The variable has to be set before the file is read, because that is when the tilde is
    // replaced. The object stays in scope to the end, which keeps the real home folder out of all
    // three starts.
    const vantrel::test::ScopedEnv homeVariable("HOME", home.string());
    const fs::path file = dir.path() / "relay.conf";
    writeText(file, "# lab\nrecording-dir = ~/recordings\ndevice-dir = ~/devs\n"
                    "device = LumoPulse=~/tty0\n");
    const auto start = readRelayStartOptions({}, file);
    ASSERT_TRUE(start.options) << start.usageError;
    EXPECT_EQ(start.settingsError, "");
    EXPECT_EQ(start.options->recordingDir, home / "recordings");
    EXPECT_EQ(start.options->deviceDir, home / "devs");
    EXPECT_EQ(start.options->devices.at(0).path, home / "tty0");
    EXPECT_EQ(checkRelayOptions(*start.options),
              file.string() + ":3: device-dir ~/devs: not a directory");

    const auto devicesThere = readRelayStartOptions({"--device-dir", home.string()}, file);
    ASSERT_TRUE(devicesThere.options);
    EXPECT_EQ(checkRelayOptions(*devicesThere.options),
              file.string() + ":4: device LumoPulse=~/tty0: No such file or directory");
    // An ordinary file exists and so gets past the previous fault, only to be refused for its
    // type. The message has no file and line, as the path came from the command line.
    writeText(home / "plain", "");
    const auto replaced = readRelayStartOptions(
        {"--device-dir", home.string(), "--device", "LumoPulse=" + (home / "plain").string()},
        file);
    ASSERT_TRUE(replaced.options);
    EXPECT_EQ(checkRelayOptions(*replaced.options),
              "the device " + (home / "plain").string() +
                  " for LumoPulse: not a serial (character) device");
}

TEST(RelaySettingsFile, TheCommandLineOverridesTheFile) {
    TempDir dir;
    const fs::path file = dir.path() / "relay.conf";
    // The lines vary what the reader has to accept: comments, an empty line, spaces around a line
    // and none around the equals sign. A device value contains an equals sign itself, so just the
    // first one separates key and value.
    writeText(file, "# the relay's options\n"
                    "\n"
                    "port = 4000\n"
                    "  device-dir=/srv/dev  \n"
                    "device = LumoPulse=/dev/rfcomm0\n"
                    "device = LumoPulseMobile=/dev/rfcomm1\n"
                    "listen-all = yes\n"
                    "allow-user = root\n"
                    "allow-user = 4711\n"
                    "allow-all-users = no\n"
                    "verbose = no\n"
                    "dispatch-interval = 0.5\n");
    auto fileOnly = readRelayStartOptions({}, file);
    ASSERT_TRUE(fileOnly.options) << fileOnly.usageError;
    EXPECT_EQ(fileOnly.settingsError, "");
    EXPECT_EQ(fileOnly.options->port, 4000);
    EXPECT_EQ(fileOnly.options->deviceDir, "/srv/dev");
    // Repeated lines of a list option add up instead of replacing one another. The same holds for
    // allow-user below, where root becomes user number 0 and 4711 is taken as a number.
    EXPECT_EQ(fileOnly.options->devices.size(), 2u);
    EXPECT_TRUE(fileOnly.options->listenAll);
    EXPECT_EQ(fileOnly.options->allowedUsers, (std::vector<uid_t>{0, 4711}));
    EXPECT_FALSE(fileOnly.options->allowAllUsers);
    EXPECT_FALSE(fileOnly.options->verbose);
    EXPECT_DOUBLE_EQ(fileOnly.options->dispatchInterval, 0.5);

    // Single values are replaced one by one, while a list is replaced as a whole: two devices in
    // the file and one on the command line give one, not three. The folder is not mentioned here
    // and keeps the file's value.
    auto both = readRelayStartOptions({"--port=5000", "--device", "LumoPulse=/dev/ttyUSB0"}, file);
    ASSERT_TRUE(both.options) << both.usageError;
    EXPECT_EQ(both.options->port, 5000);
    ASSERT_EQ(both.options->devices.size(), 1u) << "the command line's devices replace the file's";
    EXPECT_EQ(both.options->devices[0].path, "/dev/ttyUSB0");
    EXPECT_EQ(both.options->deviceDir, "/srv/dev");

    // A file that does not exist is no fault, and the defaults apply.
    auto missing = readRelayStartOptions({}, dir.path() / "none.conf");
    ASSERT_TRUE(missing.options);
    EXPECT_EQ(missing.settingsError, "");
    EXPECT_EQ(missing.options->port, 13854);
}

// The Headset page's choice changes the headset pin (and a device line for a device without
// a headset name) and nothing else: comments, other keys and an editor's byte-order mark stay,
// and what is written reads back as chosen.
TEST(RelaySettingsFile, AStoredHeadsetChoiceChangesOnlyThePinAndTheDeviceLine) {
    using Kind = HeadsetPortChoice::Kind;
    const HeadsetPortChoice pinB{Kind::Headset, "LumoPulseMobile-2", ""};
    const HeadsetPortChoice usb{Kind::Device, "LumoPulseMobile", "/dev/ttyUSB0"};
    // The first case has two headset lines: the first is rewritten where it stands and the second
    // dropped. An empty choice removes the pin, and the last line gets the line break it lacked.
    // In the final case /dev/ttyUSB0 already has a name in the file, so that name is pinned
    // instead of the offered one and no second device line appears.
    const struct {
        std::optional<std::string> before;
        HeadsetPortChoice choice;
        std::string after;
        std::string pinned;
    } cases[] = {
        {"# lab 3\nheadset = LumoPulseMobile\nport = 4000\nheadset=LumoPulse\n", pinB,
         "# lab 3\nheadset = LumoPulseMobile-2\nport = 4000\n", "LumoPulseMobile-2"},
        {"# lab 3\nheadset = LumoPulseMobile\nport = 4000", {}, "# lab 3\nport = 4000\n", ""},
        {std::nullopt, pinB, "headset = LumoPulseMobile-2\n", "LumoPulseMobile-2"},
        {"\xEF\xBB\xBFport = 4000\n", pinB,
         "\xEF\xBB\xBFport = 4000\nheadset = LumoPulseMobile-2\n", "LumoPulseMobile-2"},
        {"port = 4000\n", usb,
         "port = 4000\ndevice = LumoPulseMobile=/dev/ttyUSB0\nheadset = LumoPulseMobile\n",
         "LumoPulseMobile"},
        {"device = LumoPulseMobile-7=/dev/ttyUSB0\n", usb,
         "device = LumoPulseMobile-7=/dev/ttyUSB0\nheadset = LumoPulseMobile-7\n",
         "LumoPulseMobile-7"},
    };
    for (const auto& c : cases) {
        // Each case has its own folder. When there was no file before, its parent folder is
        // missing too, and storing has to create it.
        TempDir dir;
        const fs::path file = dir.path() / "vantrel-relay" / "relay.conf";
        if (c.before) {
            fs::create_directories(file.parent_path());
            writeText(file, *c.before);
        }
        EXPECT_EQ(RelaySettingsFile::storeHeadsetChoice(file, c.choice), "");
        std::ifstream in(file);
        // Reads the bytes as they are, so that the byte-order mark and the final line break take
        // part in the comparison.
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.after);
        RelayOptions options;
        EXPECT_EQ(RelaySettingsFile::apply(file, options), "");
        EXPECT_EQ(options.headset, c.pinned) << c.after;
        // The settings file must be the only entry in its folder.
        EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), {}), 1)
            << "no temporary file is left";
    }
}

// A file kept private stays private; a choice that cannot be stored, or a file with a bad
// line, leaves the file as it was.
TEST(RelaySettingsFile, AStoredChoiceKeepsThePermissionsAndAFaultChangesNothing) {
    TempDir dir;
    const fs::path file = dir.path() / "relay.conf";
    writeText(file, "headset = LumoPulseMobile\ndevice = LumoPulseMobile-2=/dev/ttyACM0\n");
    // The file is limited to its owner before the write, so a rewrite that creates a new file with
    // default permissions would show.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(RelaySettingsFile::storeHeadsetChoice(file, {}), "");
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);

    const std::string kept = "device = LumoPulseMobile-2=/dev/ttyACM0\n";
    // The name belongs to /dev/ttyACM0 in the file, and one name cannot stand for two devices. The
    // choice is refused, and the file still has the single line left by the first call.
    const auto error = RelaySettingsFile::storeHeadsetChoice(
        file, {HeadsetPortChoice::Kind::Device, "LumoPulseMobile-2", "/dev/ttyUSB0"});
    EXPECT_EQ(error,
              file.string() + ": the name LumoPulseMobile-2 is given to /dev/ttyACM0 already");
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kept);

    // Only the presence of an error is required here, not its wording.
    EXPECT_NE(RelaySettingsFile::storeHeadsetChoice(dir.path(), {}), "") << "a directory";

    const std::string bad = "headset = LumoPulseMobile\nport = many\n";
    writeText(file, bad);
    EXPECT_EQ(RelaySettingsFile::storeHeadsetChoice(file, {}),
              file.string() + ":2: bad value 'many' for port: a port number from 0 to 65535");
    std::ifstream again(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), bad);
}

// A bad line names file, line and key; the start then has the command line over the defaults.
TEST(RelaySettingsFile, ABadLineNamesFileLineAndKey) {
    // Each line is placed second in the file, after a good one, hence the 2 in all messages. In
    // the last case the escape byte has to appear as readable characters, so that printing the
    // message cannot control a terminal.
    const struct {
        const char* line;
        const char* message;
    } cases[] = {
        {"prot = 4000", ":2: unknown key 'prot'"},
        {"auto-start = yes", ":2: unknown key 'auto-start'"},
        {"help = yes", ":2: unknown key 'help'"},
        {"port = http", ":2: bad value 'http' for port: a port number from 0 to 65535"},
        {"listen-all = on", ":2: bad value 'on' for listen-all: yes or no"},
        {"device = noequals", ":2: bad value 'noequals' for device: NAME=PATH"},
        {"allow-user = no-such-user-here",
         ":2: bad value 'no-such-user-here' for allow-user: a login name or user number"},
        {"port 4000", ":2: not a \"key = value\" line: port 4000"},
        {"= 4000", ":2: unknown key ''"},
        {"device\x1b[2J = x", ":2: unknown key 'device\\x1b[2J'"},
    };
    TempDir dir;
    const fs::path file = dir.path() / "relay.conf";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // The first line is valid and sets 0.5, yet the start below has 0.02: one bad line
        // discards the whole file and not just itself. The port given on the command line is kept.
        writeText(file, std::string("dispatch-interval = 0.5\n") + c.line + "\n");
        auto start = readRelayStartOptions({"--port", "6000"}, file);
        ASSERT_TRUE(start.options);
        // Compares the beginning only, since a message may go on after the part listed.
        EXPECT_EQ(start.settingsError.rfind(file.string() + c.message, 0), 0u)
            << start.settingsError;
        EXPECT_EQ(start.options->port, 6000);
        EXPECT_DOUBLE_EQ(start.options->dispatchInterval, 0.02) << "the defaults, not the file";
    }
}

// A settings file must be a plain file of at most 1 MiB: anything else is refused at once with
// its kind named, never read until it ends (a pipe with no writer, /dev/zero) nor skipped.
TEST(RelaySettingsFile, OnlyAPlainFileOfAtMostOneMebibyteIsRead) {
    TempDir dir;
    const fs::path fifo = dir.path() / "fifo.conf";
    // Opening a pipe for reading normally blocks until a writer comes, and none does here, so a
    // reader that skipped the check of the file's kind would hang.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path zero = dir.path() / "zero.conf";
    fs::create_symlink("/dev/zero", zero);
    const fs::path directory = dir.path() / "directory.conf";
    fs::create_directory(directory);
    const std::size_t mebibyte = std::size_t{1} << 20;
    // Comment lines up to the byte, then one good line: the bound counts bytes, not lines.
    const std::string setting = "port = 4000\n";
    // The setting takes 12 bytes, so 1048564 signs come before it and the total is exactly
    // 1048576. The last sign becomes a line break; without it the setting would be part of the
    // comment.
    std::string atBound(mebibyte - setting.size(), '#');
    atBound.back() = '\n';
    atBound += setting;
    const fs::path largest = dir.path() / "largest.conf";
    writeText(largest, atBound);
    const fs::path oneLine = dir.path() / "one-line.conf";
    // One sign and 1048576 letters make 1048577 bytes, one more than is allowed.
    writeText(oneLine, "#" + std::string(mebibyte, 'x'));
    const fs::path marked = dir.path() / "marked.conf";
    // The byte-order mark must not become part of the first key, or port would be unknown.
    writeText(marked, "\xEF\xBB\xBFport = 4000\n");
    const fs::path dangling = dir.path() / "dangling.conf";
    // A link whose target does not exist is treated like a missing file: no fault, and the default
    // port.
    fs::create_symlink(dir.path() / "nowhere", dangling);

    const struct {
        fs::path file;
        const char* fault; // "" when the file is read
        int port;
    } cases[] = {
        {fifo, "is a named pipe, not a settings file", 13854},
        {zero, "is a character device, not a settings file", 13854},
        {directory, "is a directory, not a settings file", 13854},
        {oneLine, "is larger than 1048576 bytes (1 MiB)", 13854},
        {largest, "", 4000},
        {marked, "", 4000},
        {dangling, "", 13854},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.filename().string());
        // Fresh options for each file, so that 13854 shows that nothing was taken from a refused
        // one.
        RelayOptions options;
        const std::string fault = RelaySettingsFile::apply(c.file, options);
        if (*c.fault == '\0') {
            EXPECT_EQ(fault, "");
        } else {
            EXPECT_EQ(fault.rfind(c.file.string() + ": " + c.fault, 0), 0u) << fault;
        }
        EXPECT_EQ(options.port, c.port);
    }
}

} // namespace
} // namespace relay

namespace relay {
namespace {

// The shipped example is a good file whose every key, uncommented, is good as well.
TEST(RelaySettingsFile, TheShippedExampleReadsCleanlyWithEveryKeyOn) {
    const fs::path example = fs::path(VANTREL_RESOURCE_DIR) / "relay.conf";
    RelayOptions options;
    EXPECT_EQ(RelaySettingsFile::apply(example, options), "");
    std::string text = vantrel::relayworld::readText(example);
    std::string uncommented;
    std::size_t keys = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // The whole line has to match, so a commented setting such as "# port = 4000" loses its
        // first two characters while ordinary prose stays a comment.
        if (std::regex_match(line, std::regex("# [a-z-]+ = .+"))) {
            line = line.substr(2);
            ++keys;
        }
        // getline drops the line break, so it is put back for each line.
        uncommented += line + "\n";
    }
    // A key added to the program without a line in the example makes the two numbers differ.
    EXPECT_EQ(keys, RelaySettingsFile::keys().size());
    TempDir dir;
    writeText(dir.path() / "relay.conf", uncommented);
    // An empty text here means that the example's values are accepted too, not just its key names.
    EXPECT_EQ(RelaySettingsFile::apply(dir.path() / "relay.conf", options), "");
    EXPECT_EQ(options.devices.size(), 1u);
}

} // namespace
} // namespace relay
