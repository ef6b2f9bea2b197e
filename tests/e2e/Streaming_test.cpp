// The relay as a user runs it: the virtual headset on a pseudo-terminal, the relay program,
// and TCP clients on loopback, checking the bytes the clients receive.

#include "support/LoopbackClient.h"
#include "support/RelayMessages.h"
#include "support/TestWorld.h"

#include "relayworld/TempDir.h"
#include "relayworld/Wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

namespace relay::e2e {
namespace {

using namespace vantrel::relayworld;
using namespace vantrel::test;
using vantrel::test::TestWorld;
using namespace std::chrono_literals;

using vantrel::relayworld::readText;

// Record templates: "#" stands for a decimal integer, with an optional minus sign.
constexpr std::string_view kRawLine = "{\"rawEeg\":#}";
constexpr std::string_view kBlinkLine = "{\"blinkStrength\":#}";
// The template fixes the order of the keys and the absence of blanks as well as the names, so a
// reordered or reformatted record counts as unexpected.
constexpr std::string_view kDataLine =
    "{\"veskor\":{\"attention\":#,\"meditation\":#},\"eegPower\":{\"delta\":#,\"theta\":#,"
    "\"lowAlpha\":#,\"highAlpha\":#,\"lowBeta\":#,\"highBeta\":#,\"lowGamma\":#,"
    "\"highGamma\":#},\"poorSignalLevel\":#}";

// Walks the pattern once with t as the position in the text. A plain character must match exactly;
// '#' takes an optional minus and then all digits that follow. For {"rawEeg":-12} the ten
// characters up to the colon match, '#' takes -12, the brace matches, and t ends at 14, the length
// of the text.
bool matches(std::string_view text, std::string_view pattern) {
    std::size_t t = 0;
    for (char p : pattern) {
        if (p != '#') {
            if (t >= text.size() || text[t] != p) {
                return false;
            }
            ++t;
            continue;
        }
        if (t < text.size() && text[t] == '-') {
            ++t;
        }
        // Noted after the sign, so a minus with no digit behind it, or no number at all, leaves t
        // here and fails.
        const std::size_t digits = t;
        while (t < text.size() && text[t] >= '0' && text[t] <= '9') {
            ++t;
        }
        if (t == digits) {
            return false;
        }
    }
    // Text left over after the pattern is a mismatch, so two records run together do not pass as
    // one.
    return t == text.size();
}

// Looks at the start of the object only. A no-contact record can pass too, so a caller that counts
// real data has to exclude it.
bool isDataRecord(const Message& m) {
    return m.object.rfind("{\"veskor\"", 0) == 0;
}

// Every message must be one of the formats, framed as the relay frames it.
void expectWellFormed(const std::vector<Message>& messages, bool rawExpected) {
    for (const auto& m : messages) {
        // The no-contact constant includes its line ending and the link-lost constant is compared
        // without one. Both are accepted here, before the check for CR LF below.
        if (m.object + m.ending == kNoContactRecord || m.object == kLinkLostRecord) {
            continue;
        }
        EXPECT_EQ(m.ending, "\r\n") << m.object;
        const bool raw = matches(m.object, kRawLine);
        EXPECT_TRUE(raw || matches(m.object, kBlinkLine) || matches(m.object, kDataLine))
            << "unexpected message " << m.object;
        // A raw line is well formed in itself, so a client that asked for none needs this separate
        // check.
        if (!rawExpected) {
            EXPECT_FALSE(raw) << "raw line to a client without raw output";
        }
    }
}

// The counting samples of the messages; checks they follow each other without a gap or a
// repeat, and returns how many there were.
std::size_t expectConsecutiveRaw(const std::vector<Message>& messages) {
    std::optional<int> previous;
    std::size_t count = 0;
    for (const auto& m : messages) {
        // Blink and data records come between samples. They are passed over without touching
        // previous, so the chain continues across them.
        auto sample = rawSample(m.object);
        if (!sample) {
            continue;
        }
        if (previous) {
            // The counter wraps as a signed 16-bit number: after 32767 the sum is 32768, which the
            // cast turns into -32768, the sample expected next.
            const auto expected = static_cast<std::int16_t>(*previous + 1);
            if (*sample != expected) {
                ADD_FAILURE() << "sample " << *sample << " after " << *previous;
                // Stops at the first break, so one lost sample gives one failure, and the count
                // covers only the unbroken run before it.
                return count;
            }
        }
        previous = sample;
        ++count;
    }
    return count;
}

TEST(Streaming, RawClientGetsNoContactThenEverySampleInOrderAndUnconfiguredGetsNothing) {
    TestWorld world;
    auto [sim, relay, port] = world.start({"--counting"});

    // The raw client arrives first, so its configuration is usually read before the port
    // opens; the no-contact record goes to the clients configured by then, so one whose
    // configuration the relay reads later (a loaded machine) rightly gets none.
    LoopbackClient raw(port);
    ASSERT_TRUE(raw.configure(true));
    LoopbackClient unconfigured(port);
    raw.readFor(4s);
    unconfigured.readFor(100ms);

    const auto messages = splitMessages(raw.received());
    ASSERT_FALSE(messages.empty()) << relay.stderrText();
    const auto noContact = std::find_if(messages.begin(), messages.end(), [](const auto& m) {
        return m.object + m.ending == kNoContactRecord;
    });
    EXPECT_TRUE(noContact == messages.end() || noContact == messages.begin())
        << "no-contact record after " << messages.front().object;
    expectWellFormed(messages, true);
    const auto samples = expectConsecutiveRaw(messages);
    // 512 samples a second over the time the headset was connected (at least 3 of 4 s).
    EXPECT_GE(samples, 3u * 512u);
    const auto dataLines = std::count_if(messages.begin(), messages.end(), [](const auto& m) {
        return isDataRecord(m) && m.object + m.ending != kNoContactRecord;
    });
    EXPECT_GE(dataLines, 3);
    EXPECT_LE(dataLines, 5);
    EXPECT_EQ(unconfigured.received(), "");
    EXPECT_FALSE(unconfigured.closedByPeer());
}

TEST(Streaming, ClientWithoutRawOutputGetsBlinksAndDataButNoRawLines) {
    TestWorld world;
    auto [sim, relay, port] = world.start({"--blink-interval", "1"});

    LoopbackClient plain(port);
    ASSERT_TRUE(plain.configure(false));
    LoopbackClient raw(port);
    ASSERT_TRUE(raw.configure(true));
    // The result is not checked here: on a timeout the checks below say which kind of record was
    // missing. Both texts are awaited because a blink and a reading with good contact can come in
    // either order.
    plain.readUntil(
        [](const std::string& bytes) {
            return bytes.find("blinkStrength") != std::string::npos &&
                   bytes.find("\"poorSignalLevel\":0}") != std::string::npos;
        },
        15s);
    raw.readFor(200ms);

    const auto plainMessages = splitMessages(plain.received());
    expectWellFormed(plainMessages, false);
    EXPECT_TRUE(std::any_of(plainMessages.begin(), plainMessages.end(),
                            [](const auto& m) { return matches(m.object, kBlinkLine); }))
        << "no blink line within 15 s\n"
        << relay.stderrText();
    EXPECT_TRUE(std::any_of(plainMessages.begin(), plainMessages.end(), isDataRecord));

    const auto rawMessages = splitMessages(raw.received());
    expectWellFormed(rawMessages, true);
    EXPECT_TRUE(std::any_of(rawMessages.begin(), rawMessages.end(),
                            [](const auto& m) { return rawSample(m.object).has_value(); }));
}

TEST(Streaming, UnpluggedHeadsetIsReportedRetriedAndFlowsAgainOnTheSameConnection) {
    TestWorld world;
    // The headset leaves 1.5 seconds after the start and stays away for another 1.5, so one
    // connection sees the stream, its loss and its return.
    auto [sim, relay, port] =
        world.start({"--counting", "--unplug-after", "1.5", "--unplug-for", "1.5"});

    LoopbackClient raw(port);
    ASSERT_TRUE(raw.configure(true));
    ASSERT_TRUE(raw.readUntil(
        [](const std::string& bytes) { return bytes.find(kLinkLostRecord) != std::string::npos; },
        6s))
        << relay.stderrText();
    // Where the first link-lost record begins. The next wait looks only behind it, so samples from
    // before the loss cannot satisfy it.
    const std::size_t lostAt = raw.received().find(kLinkLostRecord);
    // After the link-lost record the relay tries again every 3 s; the headset is back after
    // 1.5 s, so a retry finds it within about 3 s more.
    ASSERT_TRUE(raw.readUntil(
        [lostAt](const std::string& bytes) {
            auto later = splitMessages(bytes.substr(lostAt + kLinkLostRecord.size()));
            return std::count_if(later.begin(), later.end(), [](const auto& m) {
                       return rawSample(m.object).has_value();
                   }) > 100;
        },
        8s))
        << relay.stderrText();
    EXPECT_FALSE(raw.closedByPeer());
    expectWellFormed(splitMessages(raw.received()), true);
    EXPECT_GE(relay.stderrCount("Status: headset not connected"), 1u);
    // Once for the first opening and at least once more for the retry that found the headset
    // again.
    EXPECT_GE(relay.stderrCount("Status: headset connected"), 2u);
}

TEST(Streaming, AHeadsetSwitchedOnAfterTheClientArrivedIsConnected) {
    TestWorld world;
    auto& relay = world.startRelay();
    LoopbackClient raw(world.port());
    ASSERT_TRUE(raw.configure(true));
    // The client waits with no headset node anywhere; then the headset appears.
    raw.readFor(1s);
    // Started only now, after the client has waited a second, so the relay must notice a headset
    // that appears while a client is already connected.
    world.startSim({"--counting"});
    ASSERT_TRUE(raw.readUntil(
        [](const std::string& bytes) {
            auto messages = splitMessages(bytes);
            return std::count_if(messages.begin(), messages.end(), [](const auto& m) {
                       return rawSample(m.object).has_value();
                   }) > 512;
        },
        10s))
        << relay.stderrText();
    // The opening announces itself before the first sample, as any opening does.
    const auto messages = splitMessages(raw.received());
    const auto opening = std::find_if(messages.begin(), messages.end(), [](const auto& m) {
        return m.object + m.ending == kNoContactRecord;
    });
    const auto firstSample = std::find_if(messages.begin(), messages.end(), [](const auto& m) {
        return rawSample(m.object).has_value();
    });
    // Without a no-contact record, opening is the end iterator and this fails too, so the check
    // covers both its presence and its place before the first sample.
    EXPECT_LT(opening, firstSample);
    expectConsecutiveRaw(messages);
}

// The recording's files in `folder`, sorted by name.
std::vector<std::string> recordingFiles(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Each headset session's rows are kept once: the loss ends the recording with no copy of its
// own, and the next opening moves it aside under its dated name. Every file is the user's
// only.
TEST(Streaming, RecordingKeepsEachSessionOnceAcrossAHeadsetLoss) {
    TestWorld world;
    auto [sim, relay, port] = world.start({}, {"--enable-logging", "yes"});

    LoopbackClient raw(port);
    ASSERT_TRUE(raw.configure(true));
    ASSERT_TRUE(raw.readUntil(
        [](const std::string& bytes) {
            return bytes.find("\"poorSignalLevel\":0}") != std::string::npos;
        },
        6s));
    const auto csv = world.documents() / "lumoview.log.csv";
    const std::string text = readText(csv);
    ASSERT_EQ(text.rfind("Timestamp, Data Type, Value\n", 0), 0u) << text.substr(0, 80);
    EXPECT_GT(std::count(text.begin(), text.end(), '\n'), 100);

    // Unplugged while the client waits, then plugged in again: the relay opens it anew.
    sim.signal(SIGUSR2);
    ASSERT_TRUE(relay.waitForStderr("was closed", 5s)) << relay.stderrText();
    sim.signal(SIGUSR2);
    ASSERT_TRUE(relay.waitForStderr("Kept the earlier recording as", 10s)) << relay.stderrText();
    ASSERT_TRUE(raw.readUntil(
        [](const std::string& bytes) {
            const auto lost = bytes.find(kLinkLostRecord);
            return lost != std::string::npos &&
                   bytes.find(kNoContactRecord, lost) != std::string::npos;
        },
        5s));

    const auto names = recordingFiles(world.documents());
    ASSERT_EQ(names.size(), 2u) << relay.stderrText();
    EXPECT_TRUE(names[0].starts_with("lumoview.log.2") && names[0].ends_with(".csv")) << names[0];
    EXPECT_EQ(names[1], "lumoview.log.csv");
    for (const auto& name : names) {
        EXPECT_EQ(std::filesystem::status(world.documents() / name).permissions(),
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
            << name;
    }
    const std::string first = readText(world.documents() / names[0]);
    EXPECT_EQ(first.rfind(text, 0), 0u) << "the first session's rows, kept whole";
}

// A recording file deleted in the middle of a session is noticed and started anew, and a
// documents folder that cannot take the file is a warning a user filtering for warnings sees.
TEST(Streaming, RecordingFailuresAreWarningsAndADeletedFileIsStartedAgain) {
    TestWorld world;
    auto [sim, relay, port] = world.start({}, {"--enable-logging", "yes"});
    LoopbackClient raw(port);
    ASSERT_TRUE(raw.configure(true));
    const auto csv = world.documents() / "lumoview.log.csv";
    ASSERT_TRUE(waitUntil([&] { return readText(csv).size() > 1000; }, 6s)) << relay.stderrText();

    std::filesystem::remove(csv);
    ASSERT_TRUE(relay.waitForStderr(
        "warning: The recording file " + csv.string() + " was deleted while recording", 5s))
        << relay.stderrText();
    ASSERT_TRUE(waitUntil([&] { return readText(csv).size() > 1000; }, 5s));
    EXPECT_EQ(readText(csv).rfind("Timestamp, Data Type, Value\n", 0), 0u);

    TestWorld unwritable;
    std::filesystem::remove_all(unwritable.documents());
    vantrel::relayworld::writeText(unwritable.documents(), "a file where the folder should be\n");
    auto other = unwritable.start({}, {"--enable-logging", "yes"});
    LoopbackClient client(other.port);
    ASSERT_TRUE(client.configure(true));
    EXPECT_TRUE(
        other.relay.waitForStderr("warning: Could not open the recording file " +
                                      (unwritable.documents() / "lumoview.log.csv").string(),
                                  6s))
        << other.relay.stderrText();
}

TEST(Streaming, TerminationClosesTheRecordingDisconnectsClientsAndExitsZero) {
    for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signo);
        TestWorld world;
        auto [sim, relay, port] = world.start({}, {"--enable-logging", "yes"});
        LoopbackClient raw(port);
        ASSERT_TRUE(raw.configure(true));
        ASSERT_TRUE(raw.readUntil(
            [](const std::string& bytes) { return bytes.find("rawEeg") != std::string::npos; },
            6s));

        relay.signal(signo);
        EXPECT_EQ(relay.waitExit(5s), std::optional<int>(0)) << relay.stderrText();
        // The relay has already ended, so this reads what was still on its way and then meets the
        // end of the connection.
        raw.readFor(2s);
        EXPECT_TRUE(raw.closedByPeer());
        const std::string text = readText(world.documents() / "lumoview.log.csv");
        // back() on an empty string is undefined, so an empty recording has to end the test here.
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n') << "the last row is cut";
    }
}

TEST(Streaming, BadSocketInputNeverStopsTheRelay) {
    TestWorld world;
    auto [sim, relay, port] = world.start({"--counting"}, {"--max-line-length", "1024"});

    LoopbackClient good(port);
    ASSERT_TRUE(good.configure(true));
    ASSERT_TRUE(good.readUntil(
        [](const std::string& bytes) { return bytes.find("rawEeg") != std::string::npos; }, 6s));

    LoopbackClient invalidUtf8(port);
    invalidUtf8.send("\xff\xfe{\"enableRawOutput\":\xc3\x28}\r\n");
    LoopbackClient endless(port);
    endless.configure(true);
    // 64 KiB without a line end is 64 times the limit of 1024 bytes given at the start, so the
    // relay must close this connection instead of storing the line.
    endless.send(std::string(64 * 1024, 'x'));
    endless.readFor(1s);
    EXPECT_TRUE(endless.closedByPeer()) << "an endless line keeps its connection";

    // Dropping the earlier bytes means the samples counted next arrived after the bad input. At
    // 512 a second, 256 asks for half of one second's worth, without a gap.
    good.clear();
    good.readFor(1s);
    EXPECT_GE(expectConsecutiveRaw(splitMessages(good.received())), 256u);
    EXPECT_TRUE(relay.running());
    // A new client is still served.
    LoopbackClient late(port);
    ASSERT_TRUE(late.configure(true));
    EXPECT_TRUE(late.readUntil(
        [](const std::string& bytes) { return bytes.find("rawEeg") != std::string::npos; }, 3s));
}

// A port without a headset name is listed under its kernel name and its stable by-id name, with
// the command to type on a line of its own: pasted into a shell as it stands, it serves the
// headset on that port.
TEST(Streaming, AListedKernelPortComesWithACommandThatServesItPasted) {
    TestWorld world;
    const auto elsewhere = world.root() / "elsewhere";
    const auto kernel = world.root() / "kernel";
    std::filesystem::create_directories(elsewhere);
    std::filesystem::create_directories(kernel / "serial" / "by-id");
    auto sim = world.launch(world.program("vantrel-sim"),
                            {"--device-dir", elsewhere.string(), "--name", "plain"});
    ASSERT_TRUE(sim->waitForStderr("vantrel-sim: ready", 10s));
    std::filesystem::create_symlink(simDevice(*sim), kernel / "ttyUSB0");
    std::filesystem::create_symlink("../../ttyUSB0", kernel / "serial" / "by-id" / "usb-Lumo-if00");

    auto list = world.launchRelay({"--list-ports", "--device-dir", kernel.string()});
    ASSERT_EQ(list->waitExit(5s), std::optional<int>(0)) << list->stderrText();
    const std::string listed = list->stdoutText();
    const std::string device = "LumoPulseMobile=" + (kernel / "ttyUSB0").string();
    for (const std::string& line :
         {"\n  " + (kernel / "ttyUSB0").string() + " -> ",
          "\n  " + (kernel / "serial" / "by-id" / "usb-Lumo-if00").string() + " -> ../../ttyUSB0\n",
          "\nvantrel-relay --device " + device + "\n", "\ndevice = " + device + "\n"}) {
        EXPECT_NE(listed.find(line), std::string::npos) << line << "\n" << listed;
    }
    const auto start = listed.find("\nvantrel-relay ");
    ASSERT_NE(start, std::string::npos) << listed;
    const std::string command = listed.substr(start + 1, listed.find('\n', start + 1) - start - 1);

    // The world's relay.conf keeps the pasted relay off the usual port, which may be taken.
    std::filesystem::create_directories(world.settingsDir());
    std::ofstream(world.settingsDir() / "relay.conf") << "port = 0\n";
    const auto bin = world.root() / "bin";
    std::filesystem::create_directories(bin);
    std::filesystem::create_symlink(world.program("vantrel-relay"), bin / "vantrel-relay");
    auto pasted = world.launch(
        "/bin/sh", {"-c", "PATH='" + bin.string() + "':$PATH; exec " + command}, SIGTERM);
    const auto port = TestWorld::waitForPort(*pasted);
    ASSERT_NE(port, 0) << pasted->stderrText();
    LoopbackClient client(port);
    ASSERT_TRUE(client.configure(false));
    EXPECT_TRUE(client.readUntil(
        [](const std::string& bytes) { return bytes.find("poorSignalLevel") != std::string::npos; },
        20s))
        << pasted->stderrText();
}

TEST(Streaming, DeviceNamedOnTheCommandLineIsFoundAndListed) {
    TestWorld world;
    // The headset appears under a name no rule looks for, in a folder the relay does not
    // watch; --device gives its pseudo-terminal a headset name.
    const auto elsewhere = world.root() / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    auto sim = world.launch(world.program("vantrel-sim"),
                            {"--device-dir", elsewhere.string(), "--name", "plain", "--counting"});
    ASSERT_TRUE(sim->waitForStderr("vantrel-sim: ready", 10s));
    const std::string slave = simDevice(*sim).string();
    ASSERT_FALSE(slave.empty());
    // The option takes the name without the "tty." prefix; the listing below shows it with the
    // prefix.
    const std::string named = "LumoPulseMobile-Named=" + slave;

    auto list = world.launchRelay({"--device", named, "--list-ports"});
    ASSERT_EQ(list->waitExit(5s), std::optional<int>(0));
    EXPECT_NE(list->stdoutText().find("tty.LumoPulseMobile-Named  " + slave), std::string::npos)
        << list->stdoutText();
    EXPECT_NE(list->stdoutText().find("headset candidate"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(world.settingsDir())) << "listing wrote settings";

    auto relay = world.launchRelay({"--device", named});
    const auto port = TestWorld::waitForPort(*relay);
    ASSERT_NE(port, 0) << relay->stderrText();
    LoopbackClient raw(port);
    ASSERT_TRUE(raw.configure(true));
    // Not checked by itself: the 600 lines include other records, and the check below decides
    // whether at least 512 of them, one second's worth, are consecutive samples.
    raw.readUntil(
        [](const std::string& bytes) { return std::count(bytes.begin(), bytes.end(), '\n') > 600; },
        6s);
    EXPECT_GE(expectConsecutiveRaw(splitMessages(raw.received())), 512u) << relay->stderrText();

    // A hang-up (the terminal closed) ends it as cleanly as SIGTERM: the private folder goes.
    relay->signal(SIGHUP);
    EXPECT_EQ(relay->waitExit(5s), std::optional<int>(0)) << relay->stderrText();
    EXPECT_NE(relay->stderrText().find("Received SIGHUP, ending"), std::string::npos);
    std::error_code ec;
    // With an error code, is_empty returns false when the folder cannot be examined, so a missing
    // run folder fails here as well.
    EXPECT_TRUE(std::filesystem::is_empty(world.root() / "run", ec)) << "the folder is left";
}

} // namespace
} // namespace relay::e2e
