// What a process meets before its first line of work and around it: resource limits (address
// space, descriptors, the user's process slots), standard descriptors closed by whoever started
// it, and signals sent by scripts and service managers. Each once made the relay abort, hang
// without serving, write its log into a file it had opened, or die without its clean end.

#include "support/LoopbackClient.h"
#include "support/OtherUser.h"
#include "support/RelayMessages.h"
#include "support/TestWorld.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace relay::e2e {
namespace {

using namespace vantrel::relayworld;
using namespace vantrel::test;
using vantrel::test::OtherUser;
using vantrel::test::TestWorld;
using namespace std::chrono_literals;

// A sanitizer's shadow memory takes terabytes of address space: no address-space limit can
// hold such a build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

// Users of one test each: the process slots of a user are counted over all of its processes,
// so a user other tests run programs as would make the count move under the test. The users
// are this test process's own, so that two test runs on one machine never share one.
const uid_t kSlotsTakenUser = 200000 + 2 * static_cast<uid_t>(::getpid() % 100000);
const uid_t kOneSlotUser = kSlotsTakenUser + 1;

auto hasSamples(std::size_t n) {
    return [n](const std::string& s) { return rawSampleCount(s) >= n; };
}

std::vector<std::string> relayArgs(TestWorld& world) {
    return {"--port", "0", "--device-dir", world.devices().string()};
}

// The relay of `world` under prlimit with `limit` (such as "--as=67108864"), as the test's own
// user, or as `user` when given.
std::unique_ptr<ChildProcess> launchLimited(TestWorld& world, const std::string& limit,
                                            OtherUser* user = nullptr) {
    std::vector<std::string> args{limit, "--"};
    if (limit.rfind("--nofile", 0) == 0) {
        // The undefined-behaviour checker's type check reads an object's type through a pipe
        // of its own; with no descriptor to spare it takes every sound object for one without
        // a type. That one check is off for this relay alone.
        const auto suppressions = world.root() / "descriptor-limit.supp";
        std::ofstream(suppressions) << "vptr:*\n";
        const char* options = std::getenv("UBSAN_OPTIONS");
        args.insert(args.end(), {findOnPath("env").string(),
                                 std::string("UBSAN_OPTIONS=") + (options ? options : "") +
                                     ":suppressions=" + suppressions.string()});
    }
    if (user != nullptr) {
        const auto command = user->command("vantrel-relay", relayArgs(world),
                                           world.relayProgram().filename().string());
        args.push_back(command.program.string());
        args.insert(args.end(), command.args.begin(), command.args.end());
    } else {
        args.push_back(world.relayProgram().string());
        const auto rest = relayArgs(world);
        args.insert(args.end(), rest.begin(), rest.end());
    }
    return world.launch(findOnPath("prlimit"), args);
}

constexpr long long kMiB = 1024 * 1024;

struct StartLimit {
    const char* name;
    std::string limit; ///< prlimit's option
    bool serves;       ///< the relay serves under it; else it ends with status 1 and says why
    bool addressSpace; ///< an address-space limit (no sanitizer build can run under one)
    bool processSlots; ///< binds only a user other than root
};

void PrintTo(const StartLimit& limit, std::ostream* os) {
    *os << limit.limit;
}

class StartUnderLimit : public testing::TestWithParam<StartLimit> {};

// Under 64 MiB of address space the relay once aborted at its start, and under 96 to 160 MiB it
// listened and served nothing, waiting for ever on a worker pool that could not start its
// threads; with a descriptor limit of 8 or no process slot it aborted. Now a limit it can work
// under is served, and one it cannot is a message and status 1.
TEST_P(StartUnderLimit, ServesOrEndsWithAMessage) {
    const StartLimit& c = GetParam();
    if (c.addressSpace && kSanitized) {
        GTEST_SKIP() << "a sanitizer build cannot run under an address-space limit";
    }
    if (c.processSlots && ::geteuid() == 0 && !OtherUser::unavailable().empty()) {
        GTEST_SKIP() << OtherUser::unavailable();
    }
    if (findOnPath("prlimit").empty()) {
        GTEST_SKIP() << "prlimit (util-linux) is not installed";
    }
    TestWorld world;
    world.startSim({"--counting"});
    OtherUser user(kOneSlotUser, kOneSlotUser);
    const bool asOther = c.processSlots && ::geteuid() == 0;
    if (asOther) {
        vantrel::test::openToEveryone(world.root());
        ::chmod(simDevice(*world.sim()).c_str(), 0666);
    }
    auto relay = launchLimited(world, c.limit, asOther ? &user : nullptr);
    if (!c.serves) {
        EXPECT_EQ(relay->waitExit(20s), std::optional<int>(1)) << relay->stderrText();
        EXPECT_NE(relay->stderrText().find("cannot start: "), std::string::npos)
            << relay->stderrText();
        return;
    }
    const auto port = TestWorld::waitForPort(*relay);
    ASSERT_NE(port, 0) << relay->stderrText();
    LoopbackClient raw(port);
    ASSERT_TRUE(raw.configure(true));
    EXPECT_TRUE(raw.readUntil(hasSamples(512), 15s)) << relay->stderrText();
    relay->signal(SIGTERM);
    EXPECT_EQ(relay->waitExit(10s), std::optional<int>(0)) << relay->stderrText();
}

INSTANTIATE_TEST_SUITE_P(
    Limits, StartUnderLimit,
    testing::Values(
        StartLimit{"AddressSpace64MiB", "--as=" + std::to_string(64 * kMiB), true, true, false},
        StartLimit{"AddressSpace128MiB", "--as=" + std::to_string(128 * kMiB), true, true, false},
        StartLimit{"AddressSpace11MiB", "--as=" + std::to_string(11 * kMiB), false, true, false},
        StartLimit{"EightDescriptors", "--nofile=8", false, false, false},
        StartLimit{"NoProcessSlot", "--nproc=1", false, false, true}),
    [](const testing::TestParamInfo<StartLimit>& info) { return std::string(info.param.name); });

// The tasks (processes and threads) of `uid` on the machine.
std::size_t tasksOf(uid_t uid) {
    std::size_t count = 0;
    std::error_code ec;
    for (const auto& process : std::filesystem::directory_iterator("/proc", ec)) {
        const auto name = process.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream status(process.path() / "status");
        std::string line;
        bool mine = false;
        std::size_t threads = 0;
        while (std::getline(status, line)) {
            if (line.rfind("Uid:", 0) == 0) {
                mine = std::stoul(line.substr(4)) == uid;
            } else if (line.rfind("Threads:", 0) == 0) {
                threads = std::stoul(line.substr(8));
            }
        }
        count += mine ? threads : 0;
    }
    return count;
}

// Processes of another user that take its process slots while they live.
class SlotTakers {
public:
    SlotTakers(uid_t uid, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
                    ::_exit(1);
                }
                for (;;) {
                    ::pause();
                }
            }
            if (pid > 0) {
                pids_.push_back(pid);
            }
        }
    }
    ~SlotTakers() { release(); }
    SlotTakers(const SlotTakers&) = delete;
    SlotTakers& operator=(const SlotTakers&) = delete;

    void release() {
        for (const pid_t pid : pids_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        pids_.clear();
    }

private:
    std::vector<pid_t> pids_;
};

// Every process slot of the relay's user taken by other programs of that user when a client
// arrives: the relay once aborted on the thread it could not start, and later failed each
// opening for want of a reader thread. Now the opening needs no thread of its own: the port
// opens with every slot taken, and once slots are free the waiting client is served.
TEST(ProcessSlots, EverySlotTakenNeverAbortsAndTheHeadsetOpensWithoutAThread) {
    if (::geteuid() != 0 || !OtherUser::unavailable().empty()) {
        GTEST_SKIP() << (::geteuid() != 0 ? "the slots of another user can be taken only by root"
                                          : OtherUser::unavailable());
    }
    if (findOnPath("prlimit").empty()) {
        GTEST_SKIP() << "prlimit (util-linux) is not installed";
    }
    constexpr std::size_t kSlots = 64;
    TestWorld world;
    world.startSim({"--counting"});
    vantrel::test::openToEveryone(world.root());
    ::chmod(simDevice(*world.sim()).c_str(), 0666);
    OtherUser user(kSlotsTakenUser, kSlotsTakenUser);
    auto relay = launchLimited(world, "--nproc=" + std::to_string(kSlots), &user);
    const auto port = TestWorld::waitForPort(*relay);
    ASSERT_NE(port, 0) << relay->stderrText();
    ASSERT_TRUE(relay->waitForStderr("Status: idle", 5s)) << relay->stderrText();
    const std::size_t running = tasksOf(kSlotsTakenUser);
    ASSERT_LT(running, kSlots) << relay->stderrText();
    SlotTakers takers(kSlotsTakenUser, kSlots - running);
    ASSERT_GE(tasksOf(kSlotsTakenUser), kSlots);

    LoopbackClient raw(port);
    ASSERT_TRUE(raw.configure(true));
    ASSERT_TRUE(relay->waitForStderr(" was opened", 10s)) << relay->stderrText();
    EXPECT_EQ(relay->stderrCount("Cannot open "), 0u) << relay->stderrText();
    EXPECT_TRUE(relay->running());

    takers.release();
    EXPECT_TRUE(raw.readUntil(hasSamples(512), 15s)) << relay->stderrText();
    LoopbackClient late(port);
    ASSERT_TRUE(late.configure(true));
    EXPECT_TRUE(late.readUntil(hasSamples(100), 10s)) << relay->stderrText();
    relay->signal(SIGTERM);
    EXPECT_EQ(relay->waitExit(10s), std::optional<int>(0)) << relay->stderrText();
}

// Where descriptor `fd` of process `pid` leads once the process runs `program` (a shell
// starts it, and closes the descriptors only as it becomes the program) and the descriptor is
// open; empty when it stays closed. Between the exec and the program's first line it is
// closed either way: what opens it first shows whether the program holds it for itself.
std::string descriptorTarget(pid_t pid, const std::filesystem::path& program, int fd) {
    const auto proc = std::filesystem::path("/proc") / std::to_string(pid);
    const auto wanted = std::filesystem::canonical(program);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        std::error_code ec;
        const bool running = std::filesystem::read_symlink(proc / "exe", ec) == wanted;
        const auto target = std::filesystem::read_symlink(proc / "fd" / std::to_string(fd), ec);
        if ((running && !ec) || std::chrono::steady_clock::now() >= deadline) {
            return running && !ec ? target.string() : std::string();
        }
        std::this_thread::sleep_for(5ms);
    }
}

// A free port of the loopback address, for a program whose log cannot say which it took.
std::uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Started with standard input and error closed (`<&- 2>&-`), the relay once took the lock file
// as its standard error and wrote its log into it; the headset simulator, the monitor and the
// bridge took a pseudo-terminal or a socket. Each program now holds /dev/null there.
TEST(ClosedStandardDescriptors, AreOpenedOnDevNullInEveryProgram) {
    TestWorld world;
    const auto relayPort = freePort();
    auto relay = world.launch(
        "/bin/sh", {"-c", "exec \"$0\" \"$@\" <&- 2>&-", world.relayProgram().string(), "--port",
                    std::to_string(relayPort), "--device-dir", world.devices().string()});
    ASSERT_EQ(descriptorTarget(relay->pid(), world.relayProgram(), 2), "/dev/null");
    EXPECT_EQ(descriptorTarget(relay->pid(), world.relayProgram(), 0), "/dev/null");
    // Whatever the relay logs now goes nowhere; the lock still holds the pid alone.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    bool served = false;
    while (!served && std::chrono::steady_clock::now() < deadline) {
        LoopbackClient client(relayPort);
        served = client.connected() && client.configure(false);
        if (!served) {
            std::this_thread::sleep_for(50ms);
        }
    }
    ASSERT_TRUE(served);
    std::string lock;
    std::getline(std::ifstream(world.settingsDir() / "relay.lock"), lock, '\0');
    EXPECT_EQ(lock.find_first_not_of("0123456789\n"), std::string::npos) << lock;

    struct Program {
        const char* name;
        std::vector<std::string> args;
    };
    const std::string port = std::to_string(relayPort);
    const Program programs[] = {
        {"vantrel-sim", {"--device-dir", world.devices().string(), "--name", "LumoPulse-Closed"}},
        {"vantrel-monitor", {"--port", port, "--print"}},
        {"vantrel-mqtt", {"--relay", "127.0.0.1:" + port, "--broker", "mqtt://127.0.0.1:1"}},
    };
    for (const auto& program : programs) {
        SCOPED_TRACE(program.name);
        std::vector<std::string> args{"-c", "exec \"$0\" \"$@\" <&- 2>&-",
                                      world.program(program.name).string()};
        args.insert(args.end(), program.args.begin(), program.args.end());
        auto child = world.launch("/bin/sh", args);
        EXPECT_EQ(descriptorTarget(child->pid(), world.program(program.name), 2), "/dev/null");
        EXPECT_EQ(descriptorTarget(child->pid(), world.program(program.name), 0), "/dev/null");
    }
}

// Signals a daemon is sent by scripts and tools once ended the relay at once by their default
// action. SIGUSR1 now logs a summary of its state and the others are ignored; the stream goes
// on through all of them, and SIGTERM still ends it cleanly.
TEST(DaemonSignals, AreTakenWithoutEndingTheRelay) {
    TestWorld world;
    const auto port = world.start({"--counting"}).port;
    ChildProcess& relay = *world.relay();
    LoopbackClient raw(port);
    ASSERT_TRUE(raw.configure(true));
    ASSERT_TRUE(raw.readUntil(hasSamples(256), 10s)) << relay.stderrText();

    relay.signal(SIGUSR1);
    ASSERT_TRUE(relay.waitForStderr("Status summary: 1 client, headset connected, recording to "
                                    "file off, ",
                                    5s))
        << relay.stderrText();
    EXPECT_TRUE(relay.waitForStderr(" raw samples dropped", 1s));
    for (const int signo : {SIGUSR2, SIGALRM, SIGVTALRM, SIGIO, SIGPWR, SIGXFSZ}) {
        SCOPED_TRACE(strsignal(signo));
        relay.signal(signo);
        raw.clear();
        EXPECT_TRUE(raw.readUntil(hasSamples(64), 5s)) << relay.stderrText();
        ASSERT_TRUE(relay.running());
    }
    relay.signal(SIGTERM);
    EXPECT_EQ(relay.waitExit(5s), std::optional<int>(0)) << relay.stderrText();
}

// The directory of --device goes at the relay's end; that is no headset lost, and a clean end
// once warned that it was.
TEST(NamedDevices, ACleanEndSaysNothingOfTheirDirectoryGoing) {
    TestWorld world;
    world.startSim({"--counting"});
    const auto pty = simDevice(*world.sim());
    ASSERT_FALSE(pty.empty());
    auto relay = world.launchRelay({"--device", "LumoPulseMobile=" + pty.string()});
    const auto port = TestWorld::waitForPort(*relay);
    ASSERT_NE(port, 0) << relay->stderrText();
    LoopbackClient raw(port);
    ASSERT_TRUE(raw.configure(true));
    ASSERT_TRUE(raw.readUntil(hasSamples(256), 10s)) << relay->stderrText();
    relay->signal(SIGTERM);
    ASSERT_EQ(relay->waitExit(5s), std::optional<int>(0)) << relay->stderrText();
    EXPECT_EQ(relay->stderrText().find("was removed or moved away"), std::string::npos)
        << relay->stderrText();
}

} // namespace
} // namespace relay::e2e
