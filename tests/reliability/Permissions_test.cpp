// A user outside the dialout group, or a device directory the user may not read: the relay
// must say what is wrong and how to mend it, and keep trying while a client waits. As root
// every permission passes, so there the relay runs as the unprivileged user "nobody".

#include "support/TestWorld.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace relay::e2e {
namespace {

using namespace vantrel::harness;
using vantrel::test::TestWorld;
using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;

// As root, every folder of the world is opened to the unprivileged user the relay runs as.
void openWorld(TestWorld& world) {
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

// The relay of `world`, started as an unprivileged user when the test runs as root. That user
// may not enter the folder of the checkout (a home folder of mode 0700, a private temporary
// clone), so the program, the library it loads and its resources are copied into the world,
// which the user may enter.
std::unique_ptr<ChildProcess> startUnprivilegedRelay(TestWorld& world) {
    std::vector<std::string> args = {"--port", "0", "--device-dir", world.devices().string()};
    if (::geteuid() != 0) {
        return world.launch(world.relayProgram(), args);
    }
    namespace fs = std::filesystem;
    const fs::path copy = world.root() / "unprivileged";
    const fs::path program = copy / world.relayProgram().filename();
    if (!fs::exists(program)) {
        fs::create_directories(copy / "lib");
        fs::copy_file(fs::canonical(world.relayProgram()), program);
        const fs::path built = fs::canonical(world.relayProgram()).parent_path().parent_path();
        for (const auto& entry : fs::directory_iterator(built / "lib")) {
            if (entry.path().filename().string().rfind("libvantrelpello.so", 0) == 0) {
                fs::copy(entry.path(), copy / "lib" / entry.path().filename(),
                         fs::copy_options::copy_symlinks);
            }
        }
        fs::copy(VANTREL_RESOURCE_DIR, copy / "resources", fs::copy_options::recursive);
        for (const auto& entry : fs::recursive_directory_iterator(copy)) {
            if (!entry.is_symlink()) {
                ::chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644);
            }
        }
        ::chmod(copy.c_str(), 0755);
        ::chmod(program.c_str(), 0755);
    }
    // The library path comes before the program's own run path into the build tree.
    std::vector<std::string> dropped = {"--reuid=" + std::to_string(kNobody),
                                        "--regid=" + std::to_string(kNobody),
                                        "--clear-groups",
                                        "env",
                                        "LD_LIBRARY_PATH=" + (copy / "lib").string(),
                                        "VANTREL_RESOURCES=" + (copy / "resources").string(),
                                        program.string()};
    dropped.insert(dropped.end(), args.begin(), args.end());
    return world.launch(findOnPath("setpriv"), dropped);
}

enum class Denied { DeviceNode, DeviceDirectory };

class PermissionDenied : public testing::TestWithParam<Denied> {};

TEST_P(PermissionDenied, IsExplainedWithTheFixAndRetriedUntilMended) {
    if (::geteuid() == 0 && findOnPath("setpriv").empty()) {
        GTEST_SKIP() << "running as root without setpriv to become another user";
    }
    TestWorld world;
    auto sim = world.launchSim({"--counting"});
    const auto slave = simDevice(*sim);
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
    const auto port = TestWorld::waitForPort(*relay);
    ASSERT_NE(port, 0) << relay->stderrText();
    LoopbackClient raw(port);
    ASSERT_TRUE(raw.configure(true));

    // One explanation naming the fix, then the attempts go on every 3 s while the client waits.
    const std::string fix = node ? "dialout" : "chmod a+rx " + world.devices().string();
    EXPECT_TRUE(relay->waitForStderr(fix, 6s)) << relay->stderrText();
    if (node) {
        std::this_thread::sleep_for(6500ms);
        EXPECT_GE(countOf(relay->stderrText(), "Cannot open"), 2u) << relay->stderrText();
    }
    EXPECT_TRUE(relay->running());
    EXPECT_FALSE(raw.closedByPeer());

    // Mended: for the device node the next attempt opens the headset and the waiting client
    // gets its samples; the directory is watched from the start, so it takes a new start.
    std::unique_ptr<LoopbackClient> waiting;
    if (node) {
        ::chmod(slave.c_str(), 0666);
    } else {
        ::chmod(world.devices().c_str(), 0777);
        relay->signal(SIGTERM);
        ASSERT_TRUE(relay->waitExit(5s).has_value());
        relay = startUnprivilegedRelay(world);
        const auto again = TestWorld::waitForPort(*relay);
        ASSERT_NE(again, 0) << relay->stderrText();
        waiting = std::make_unique<LoopbackClient>(again);
        ASSERT_TRUE(waiting->configure(true));
    }
    LoopbackClient& client = node ? raw : *waiting;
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
