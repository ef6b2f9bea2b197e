// A user outside the dialout group, or a device directory the user may not read: the relay
// must say what is wrong and how to mend it, and keep trying while a client waits. As root
// every permission passes, so there the relay runs as the unprivileged user "nobody".

#include "e2e/E2eHarness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace relay::e2e {
namespace {

constexpr uid_t kNobody = 65534;

// A program found on PATH, or empty.
std::filesystem::path onPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const auto candidate = std::filesystem::path(dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// As root, every folder of the world is opened to the unprivileged user the relay runs as.
void openWorld(RelayWorld& world) {
    if (::geteuid() != 0) {
        return;
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(world.root())) {
        if (entry.is_directory() && !entry.is_symlink()) {
            ::chmod(entry.path().c_str(), 0777);
        }
    }
    ::chmod(world.root().c_str(), 0777);
}

// The relay of `world`, started as an unprivileged user when the test runs as root.
std::unique_ptr<Process> startUnprivilegedRelay(RelayWorld& world) {
    std::vector<std::string> args = {"--port", "0", "--device-dir", world.devices().string()};
    if (::geteuid() != 0) {
        return std::make_unique<Process>(world.relayProgram(), args, world.environment(),
                                         world.root());
    }
    std::vector<std::string> dropped = {"--reuid=" + std::to_string(kNobody),
                                        "--regid=" + std::to_string(kNobody), "--clear-groups",
                                        world.relayProgram().string()};
    dropped.insert(dropped.end(), args.begin(), args.end());
    return std::make_unique<Process>(onPath("setpriv"), dropped, world.environment(), world.root());
}

// The pseudo-terminal the virtual headset's link points to.
std::filesystem::path slaveOf(Process& sim) {
    const std::string ready = sim.stderrText();
    const auto arrow = ready.find(" -> ");
    return ready.substr(arrow + 4, ready.find('\n', arrow) - arrow - 4);
}

enum class Denied { DeviceNode, DeviceDirectory };

class PermissionDenied : public testing::TestWithParam<Denied> {};

TEST_P(PermissionDenied, IsExplainedWithTheFixAndRetriedUntilMended) {
    if (::geteuid() == 0 && onPath("setpriv").empty()) {
        GTEST_SKIP() << "running as root without setpriv to become another user";
    }
    RelayWorld world;
    auto sim = world.startSim({"--counting"});
    const auto slave = slaveOf(*sim);
    struct stat original {};
    ASSERT_EQ(::stat(slave.c_str(), &original), 0);
    const bool node = GetParam() == Denied::DeviceNode;
    openWorld(world);
    if (node) {
        // As a system without a udev rule leaves it: root's and the tty group's only.
        ::chmod(slave.c_str(), 0600);
    } else {
        ::chmod(slave.c_str(), 0666);
        ::chmod(world.devices().c_str(), 0311);
    }
    auto relay = startUnprivilegedRelay(world);
    const auto port = RelayWorld::waitForPort(*relay);
    ASSERT_NE(port, 0) << relay->stderrText();
    Client raw(port);
    ASSERT_TRUE(raw.configure(true));

    // One explanation naming the fix, then the attempts go on every 3 s while the client waits.
    const std::string fix = node ? "dialout" : "chmod a+rx " + world.devices().string();
    EXPECT_TRUE(relay->waitForStderr(fix, 6s)) << relay->stderrText();
    if (node) {
        std::this_thread::sleep_for(6500ms);
        EXPECT_GE(count(relay->stderrText(), "Cannot open"), 2u) << relay->stderrText();
    }
    EXPECT_TRUE(relay->running());
    EXPECT_FALSE(raw.closedByPeer());

    // Mended: for the device node the next attempt opens the headset and the waiting client
    // gets its samples; the directory is watched from the start, so it takes a new start.
    std::unique_ptr<Client> waiting;
    if (node) {
        ::chmod(slave.c_str(), 0666);
    } else {
        ::chmod(world.devices().c_str(), 0777);
        relay->signal(SIGTERM);
        ASSERT_TRUE(relay->waitExit(5s).has_value());
        relay = startUnprivilegedRelay(world);
        const auto again = RelayWorld::waitForPort(*relay);
        ASSERT_NE(again, 0) << relay->stderrText();
        waiting = std::make_unique<Client>(again);
        ASSERT_TRUE(waiting->configure(true));
    }
    Client& client = node ? raw : *waiting;
    EXPECT_TRUE(client.readUntil(
        [](const std::string& bytes) { return std::count(bytes.begin(), bytes.end(), '\n') > 100; },
        10s))
        << relay->stderrText();
    ::chmod(slave.c_str(), original.st_mode & 07777);
}

INSTANTIATE_TEST_SUITE_P(Access, PermissionDenied,
                         testing::Values(Denied::DeviceNode, Denied::DeviceDirectory),
                         [](const testing::TestParamInfo<Denied>& info) {
                             return std::string(info.param == Denied::DeviceNode
                                                    ? "DeviceNode"
                                                    : "DeviceDirectory");
                         });

} // namespace
} // namespace relay::e2e
