// Faults that come from outside the relay and once stopped it serving until someone restarted
// it: a standard error nobody reads, the descriptor limit, a device folder made anew, damaged
// settings files, a full disk, a link that points at something that is not a serial device,
// a client that closes its sending side.

#include "support/LoopbackClient.h"
#include "support/RelayMessages.h"
#include "support/TestWorld.h"

#include "relayclient/RelayClient.h"
#include "relayworld/Wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <string_view>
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

auto hasSamples(std::size_t n) {
    return [n](const std::string& s) { return rawSampleCount(s) >= n; };
}

// The relay with its standard error on a pipe of 4 KiB that the test reads only until the
// relay says its port, and never again: what a service manager or a shell pipeline that
// stopped reading looks like to the relay.
class StderrNobodyReads {
public:
    explicit StderrNobodyReads(TestWorld& world) {
        const auto fifo = world.root() / "stderr.fifo";
        if (::mkfifo(fifo.c_str(), 0600) != 0) {
            throw std::runtime_error("mkfifo failed");
        }
        reader_ = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ::fcntl(reader_, F_SETPIPE_SZ, 4096);
        std::vector<std::string> args{"-c",
                                      "exec \"$0\" \"$@\" 2>\"" + fifo.string() + "\"",
                                      world.relayProgram().string(),
                                      "--port",
                                      "0",
                                      "--device-dir",
                                      world.devices().string()};
        relay_ = world.launch("/bin/sh", args);
    }
    ~StderrNobodyReads() {
        relay_.reset();
        ::close(reader_);
    }
    StderrNobodyReads(const StderrNobodyReads&) = delete;
    StderrNobodyReads& operator=(const StderrNobodyReads&) = delete;

    ChildProcess& relay() { return *relay_; }

    // Reads standard error until the relay names its port; 0 when it does not within 10 s.
    std::uint16_t readPort() {
        const std::string marker = "Listening on port ";
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{reader_, POLLIN, 0};
            ::poll(&p, 1, 50);
            char buffer[4096];
            const ssize_t n = ::read(reader_, buffer, sizeof buffer);
            if (n > 0) {
                seen_.append(buffer, static_cast<std::size_t>(n));
            }
            if (const auto at = seen_.find(marker);
                at != std::string::npos && seen_.find('\n', at) != std::string::npos) {
                return static_cast<std::uint16_t>(std::stoi(seen_.substr(at + marker.size())));
            }
        }
        return 0;
    }
    const std::string& seen() const { return seen_; }

private:
    int reader_ = -1;
    std::string seen_;
    std::unique_ptr<ChildProcess> relay_;
};

TEST(UnreadStandardError, TheRelayServesAndEndsWhileNobodyTakesItsLog) {
    TestWorld world;
    world.startSim({"--counting"});
    StderrNobodyReads stderrPipe(world);
    const auto port = stderrPipe.readPort();
    ASSERT_NE(port, 0) << stderrPipe.seen();
    LoopbackClient raw(port);
    ASSERT_TRUE(raw.configure(true));
    ASSERT_TRUE(raw.readUntil(hasSamples(256), 10s));
    // Every arrival and departure writes log lines: far more than the pipe holds.
    for (int i = 0; i < 80; ++i) {
        LoopbackClient passing(port);
        passing.configure(false);
    }
    std::this_thread::sleep_for(2s);
    raw.clear();
    EXPECT_TRUE(raw.readUntil(hasSamples(512), 5s)) << "the streaming client starved";
    LoopbackClient late(port);
    ASSERT_TRUE(late.configure(true));
    EXPECT_TRUE(late.readUntil(hasSamples(100), 5s)) << "a new client got nothing";
    stderrPipe.relay().signal(SIGTERM);
    EXPECT_EQ(stderrPipe.relay().waitExit(5s), std::optional<int>(0))
        << "SIGTERM did not end the relay";
}

// `printf '{...}\r\n' | nc -N 127.0.0.1 PORT`: the configuration, then the end of the
// client's input. It still reads, so it is still served.
TEST(HalfClosedClient, AClientThatShutsItsSendingSideIsStillServed) {
    TestWorld world;
    const auto port = world.start({"--counting"}).port;
    LoopbackClient client(port);
    ASSERT_TRUE(client.configure(true));
    ::shutdown(client.fd(), SHUT_WR);
    EXPECT_TRUE(client.readUntil(hasSamples(512), 8s)) << world.relay()->stderrText();
    EXPECT_FALSE(client.closedByPeer());
}

// What the headset does while clients leave: nothing there, there and silent, streaming.
struct HeadsetWhileLeaving {
    const char* name;
    bool present;
    std::vector<std::string> simArgs;
};

void PrintTo(const HeadsetWhileLeaving& headset, std::ostream* out) {
    *out << headset.name;
}

// Takes what has arrived, so that the close is a plain end (unread input would make it a
// reset, which the relay notices whatever it writes), then closes.
void drainAndClose(LoopbackClient& client) {
    char buffer[4096];
    while (::recv(client.fd(), buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
    client.close();
}

// A client not asking for raw output hears nothing while the headset sends nothing; its
// connection closed then looked to the relay like one whose client shut only its sending side,
// and stayed an application connected for as long as nothing was written to it. Now a client
// that closes is gone from the count at once, and one that shut its sending side first is gone
// once it closes too, whatever the headset does.
class ClientThatLeft : public testing::TestWithParam<HeadsetWhileLeaving> {};

TEST_P(ClientThatLeft, IsGoneFromTheCountWhateverTheHeadsetDoes) {
    TestWorld world;
    if (GetParam().present) {
        world.startSim(GetParam().simArgs);
    }
    ChildProcess& relay = world.startRelay({"--verbose"});
    std::size_t finalCloses = 0;
    for (const bool v6 : {false, true}) {
        for (const bool halfClosedFirst : {false, true}) {
            SCOPED_TRACE(std::string(v6 ? "IPv6, " : "IPv4, ") +
                         (halfClosedFirst ? "sending side shut first" : "closed at once"));
            const auto configured = relay.stderrCount("rawEnabled:NO");
            LoopbackOptions options;
            options.v6 = v6;
            LoopbackClient client(world.port(), options);
            ASSERT_TRUE(client.configure(false));
            const std::string name = std::string("Client ") + (v6 ? "::1:" : "127.0.0.1:") +
                                     std::to_string(client.localPort());
            ASSERT_TRUE(
                waitUntil([&] { return relay.stderrCount("rawEnabled:NO") > configured; }, 10s))
                << relay.stderrText();
            if (GetParam().present) {
                // The headset's port is open while the client leaves.
                ASSERT_TRUE(waitUntil(
                    [&] {
                        return relay.stderrCount(" was opened") > relay.stderrCount(" was closed");
                    },
                    10s))
                    << relay.stderrText();
            }
            if (halfClosedFirst) {
                ::shutdown(client.fd(), SHUT_WR);
                ASSERT_TRUE(relay.waitForStderr(name + " closed its sending side", 10s))
                    << relay.stderrText();
            }
            drainAndClose(client);
            EXPECT_TRUE(relay.waitForStderr(name + " left,accept count = 0", 10s))
                << relay.stderrText();
            ++finalCloses;
            EXPECT_TRUE(waitUntil(
                [&] { return relay.stderrCount("---->finalConnectionClosed") == finalCloses; },
                10s))
                << "the probe still saw an application\n"
                << relay.stderrText();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ClientThatLeft,
    testing::Values(HeadsetWhileLeaving{"HeadsetAbsent", false, {}},
                    HeadsetWhileLeaving{
                        "HeadsetSilent", true, {"--silence-after", "0", "--silence-for", "100000"}},
                    HeadsetWhileLeaving{"HeadsetStreaming", true, {"--counting"}}),
    [](const testing::TestParamInfo<HeadsetWhileLeaving>& info) {
        return std::string(info.param.name);
    });

// The sockets a process holds (listeners, clients, its kernel queries).
std::size_t socketsOf(pid_t pid) {
    std::size_t sockets = 0;
    std::error_code error;
    const auto folder = "/proc/" + std::to_string(pid) + "/fd";
    for (auto it = std::filesystem::directory_iterator(folder, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        std::error_code unreadable;
        const auto target = std::filesystem::read_symlink(it->path(), unreadable);
        sockets += !unreadable && target.string().rfind("socket:", 0) == 0 ? 1 : 0;
    }
    return sockets;
}

// A hundred clients that configure and leave while the headset is silent leave the relay with
// the sockets it had before the first came. (Sockets, not all descriptors: whether the
// headset's port is open at the end is the connection control's business.)
TEST(ClientThatLeft, AHundredThatCameAndWentWithTheHeadsetSilentLeaveNoSockets) {
    TestWorld world;
    world.startSim({"--silence-after", "0", "--silence-for", "100000"});
    ChildProcess& relay = world.startRelay({"--verbose"});
    const auto before = socketsOf(relay.pid());
    constexpr std::size_t kClients = 100;
    for (std::size_t i = 0; i < kClients; ++i) {
        LoopbackClient client(world.port());
        ASSERT_TRUE(client.configure(false));
        // Configured at the relay before it leaves: an unconfigured client was always let go.
        ASSERT_TRUE(waitUntil([&] { return relay.stderrCount("rawEnabled:NO") > i; }, 10s))
            << relay.stderrText();
        drainAndClose(client);
    }
    EXPECT_TRUE(
        waitUntil([&] { return relay.stderrCount(" left,accept count = ") == kClients; }, 20s))
        << relay.stderrCount(" left,accept count = ") << " of " << kClients << " left";
    EXPECT_TRUE(waitUntil([&] { return socketsOf(relay.pid()) <= before; }, 10s))
        << socketsOf(relay.pid()) << " sockets, " << before << " before";
}

// A configured raw client over IPv4 or IPv6 loopback; none when it cannot connect.
vantrel::UniqueFd connectRaw(std::uint16_t port, bool v6) {
    LoopbackOptions options;
    options.v6 = v6;
    auto fd = connectLoopback(port, options);
    if (fd) {
        sendAll(fd.get(), vantrel::relayclient::configurationMessage(true));
    }
    return fd;
}

// Whether a raw sample arrives on `fd` within `timeout`.
bool sampleArrives(int fd, std::chrono::milliseconds timeout) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return false;
        }
        got.append(buffer, static_cast<std::size_t>(n));
        if (rawSampleCount(got) > 0) {
            return true;
        }
    }
    return false;
}

// Whether the log says the limit at most once per stretch at it: every "Accept failed" line
// after the first follows an "Accepting clients again" line. How many stretches a run has is
// the machine's business (a busy one may pause the relay for the quiet second that ends one).
bool limitSaidOncePerStretch(const std::string& log) {
    bool atLimit = false;
    for (std::size_t at = 0; at < log.size();) {
        const auto end = std::min(log.find('\n', at), log.size());
        const std::string_view line(log.data() + at, end - at);
        at = end + 1;
        if (line.find("Accept failed") != std::string_view::npos) {
            if (atLimit) {
                return false;
            }
            atLimit = true;
        } else if (line.find("Accepting clients again") != std::string_view::npos) {
            atLimit = false;
        }
    }
    return true;
}

// With a limit of 64 descriptors, a crowd on both listeners runs both out of descriptors at
// once; once the crowd has gone, each listener takes clients again, and the limit is said
// once per stretch, with the numbers.
TEST(DescriptorLimit, BothListenersAcceptAgainOnceDescriptorsAreFree) {
    TestWorld world;
    world.startSim({"--counting"});
    // The undefined-behaviour checker's type check reads an object's type through a pipe of
    // its own the first time it meets that type; in a process with no descriptor to spare it
    // cannot, and takes every sound object for one without a type. That one check is off for
    // this relay alone; the address checker and every other check stay on.
    const auto suppressions = world.root() / "descriptor-limit.supp";
    std::ofstream(suppressions) << "vptr:*\n";
    // Verbose: each listener traces its turn to waiting for a descriptor.
    auto relay = world.launch(
        "/bin/sh",
        {"-c",
         "ulimit -n 64 && export UBSAN_OPTIONS=\"$UBSAN_OPTIONS:suppressions=$0\" && exec \"$@\"",
         suppressions.string(), world.relayProgram().string(), "--port", "0", "--device-dir",
         world.devices().string(), "--verbose"});
    const auto port = TestWorld::waitForPort(*relay);
    ASSERT_NE(port, 0) << relay->stderrText();
    const std::array<std::string, 2> waiting = {
        "Listener 127.0.0.1:" + std::to_string(port) + " waits for a free descriptor",
        "Listener [::1]:" + std::to_string(port) + " waits for a free descriptor"};
    auto tail = [&] {
        const std::string log = relay->stderrText();
        return log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
    };
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::array<std::size_t, 2> waitedBefore = {relay->stderrCount(waiting[0]),
                                                         relay->stderrCount(waiting[1])};
        std::vector<vantrel::UniqueFd> crowd;
        // The crowd only connects: what it costs the relay is a descriptor each. More than
        // the limit on each listener, so each has connections waiting when none is left.
        for (int i = 0; i < 60; ++i) {
            for (const bool v6 : {false, true}) {
                LoopbackOptions options;
                options.v6 = v6;
                if (auto fd = connectLoopback(port, options)) {
                    crowd.push_back(std::move(fd));
                }
            }
        }
        ASSERT_TRUE(waitUntil(
            [&] {
                return relay->stderrCount(waiting[0]) > waitedBefore[0] &&
                       relay->stderrCount(waiting[1]) > waitedBefore[1];
            },
            30s))
            << "both listeners out of descriptors\n"
            << tail();
        crowd.clear();
        for (const bool v6 : {false, true}) {
            const auto fd = connectRaw(port, v6);
            ASSERT_TRUE(fd);
            // The crowd's closed connections still wait in the backlog, each taken and
            // closed in turn: on a busy machine that takes a while.
            EXPECT_TRUE(sampleArrives(fd.get(), 30s))
                << (v6 ? "IPv6" : "IPv4") << " listener dead\n"
                << tail();
        }
    }
    const std::string log = relay->stderrText();
    EXPECT_NE(log.find("Too many open files"), std::string::npos) << log.substr(0, 4000);
    EXPECT_NE(log.find("limit 64"), std::string::npos) << log.substr(0, 4000);
    // Not at every 100 ms retry.
    EXPECT_TRUE(limitSaidOncePerStretch(log)) << log.substr(0, 6000);
    EXPECT_TRUE(relay->running());
}

// The headset's link turned to /dev/null and the headset dead: the link opens, but it is no
// serial device. Each attempt fails and waits for the retry; the log says so once and the
// client hears of the loss, not of an opening and a loss many times a second. (The link is
// turned first: left naming the dead headset's pseudo-terminal it would lead the relay to
// whichever pseudo-terminal takes that number next.)
TEST(NotASerialDevice, ALinkToSomethingElseIsAFailedAttemptSaidOnce) {
    TestWorld world;
    const auto port = world.start({"--counting"}).port;
    ChildProcess& relay = *world.relay();
    LoopbackClient client(port);
    ASSERT_TRUE(client.configure(true));
    ASSERT_TRUE(client.readUntil(hasSamples(256), 10s)) << relay.stderrText();
    const auto link = world.devices() / "tty.LumoPulseMobile-Sim";
    const auto opened = relay.stderrCount(" was opened");
    const auto turned = world.devices() / ".turned";
    std::filesystem::create_symlink("/dev/null", turned);
    std::filesystem::rename(turned, link);
    world.sim()->signal(SIGKILL);
    world.sim()->waitExit(5s);
    client.clear();
    client.readFor(8s);
    const std::string& got = client.received();
    const std::string log = relay.stderrText();
    // Attempts every 3 s: about three in 8 s, never hundreds.
    EXPECT_LE(countOf(got, kNoContactRecord), 1u) << "openings reported to the client";
    EXPECT_LE(countOf(got, kLinkLostRecord), 8u);
    // Once in the log, once in the failure notice.
    EXPECT_EQ(countOf(log, ": not a serial device ("), 1u)
        << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    EXPECT_EQ(countOf(log, "is not a serial device."), 1u)
        << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    EXPECT_LE(relay.stderrCount(" was opened") - opened, 1u);
    EXPECT_TRUE(relay.running());
}

// The device directory removed (`rm -rf`) or renamed (`mv`) and made again with the headset
// in it: the relay says it lost the directory and found it again, and serves the headset.
class DeviceDirectoryMadeAgain : public testing::TestWithParam<bool> {};

TEST_P(DeviceDirectoryMadeAgain, TheHeadsetInTheNewDirectoryIsServed) {
    const bool renamed = GetParam();
    TestWorld world;
    const auto port = world.start({"--counting"}).port;
    ChildProcess& relay = *world.relay();
    const auto pty = simDevice(*world.sim());
    ASSERT_FALSE(pty.empty());
    LoopbackClient client(port);
    ASSERT_TRUE(client.configure(true));
    ASSERT_TRUE(client.readUntil(hasSamples(256), 10s)) << relay.stderrText();
    if (renamed) {
        std::filesystem::rename(world.devices(), world.root() / "devices.old");
    } else {
        std::filesystem::remove_all(world.devices());
    }
    ASSERT_TRUE(relay.waitForStderr("was removed or moved away", 5s)) << relay.stderrText();
    std::this_thread::sleep_for(500ms);
    std::filesystem::create_directory(world.devices());
    std::filesystem::create_symlink(pty, world.devices() / "tty.LumoPulseMobile-Sim");
    EXPECT_TRUE(relay.waitForStderr("is back; watching it again", 5s));
    client.clear();
    EXPECT_TRUE(client.readUntil(hasSamples(512), 15s)) << relay.stderrText();
}

INSTANTIATE_TEST_SUITE_P(Faults, DeviceDirectoryMadeAgain, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Renamed" : "Removed");
                         });

// A damaged Customer property list is kept aside, a new one is made from the shipped file, and
// the recording switch set before survives: the user defaults hold it.
struct Damage {
    const char* name;
    void (*apply)(const std::filesystem::path& file);
};

class DamagedCustomerSettings : public testing::TestWithParam<Damage> {};

TEST_P(DamagedCustomerSettings, AreKeptAsideAndTheSwitchesSurvive) {
    TestWorld world;
    {
        auto& first = world.startRelay({"--enable-logging", "yes"});
        ASSERT_TRUE(first.waitForStderr("Recording to file: on", 10s)) << first.stderrText();
        first.signal(SIGTERM);
        ASSERT_EQ(first.waitExit(5s), std::optional<int>(0));
    }
    const auto file = world.settingsDir() / "Customer.plist";
    ASSERT_EQ(world.customerBool("enableLogging"), std::optional<bool>(true));
    std::filesystem::remove(file);
    GetParam().apply(file);

    auto second = world.launchRelay();
    ASSERT_NE(TestWorld::waitForPort(*second), 0) << second->stderrText();
    second->signal(SIGTERM);
    ASSERT_EQ(second->waitExit(5s), std::optional<int>(0));
    const std::string log = second->stderrText();
    EXPECT_NE(log.find("is damaged"), std::string::npos) << log;
    EXPECT_EQ(log.find("not rewritten"), std::string::npos) << log;
    EXPECT_TRUE(std::filesystem::exists(world.settingsDir() / "Customer.plist.corrupt"));
    EXPECT_EQ(world.customerBool("enableLogging"), std::optional<bool>(true));
    EXPECT_EQ(world.customerBool("autoStart"), std::optional<bool>(false));
    EXPECT_NE(log.find("Recording to file: on"), std::string::npos) << log;
}

void writeBytes(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DamagedCustomerSettings,
    testing::Values(
        Damage{"Truncated",
               [](const std::filesystem::path& f) {
                   writeBytes(f, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1."
                                 "0\"><dict><key>autoStart</key><fal");
               }},
        Damage{"Garbage",
               [](const std::filesystem::path& f) { writeBytes(f, "\x01\xff garbage"); }},
        Damage{"Huge",
               [](const std::filesystem::path& f) { writeBytes(f, std::string(50 << 20, 'x')); }},
        Damage{"Directory",
               [](const std::filesystem::path& f) { std::filesystem::create_directory(f); }}),
    [](const testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

} // namespace
} // namespace relay::e2e
