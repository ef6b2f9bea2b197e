#include "program/ProcessList.h"

#include "relayworld/ChildProcess.h"
#include "relayworld/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <sys/prctl.h>
#include <thread>

namespace relay {
namespace {

TEST(ProcessList, CheckProcessCountFollowsTheRunningCountRule) {
    const std::vector<std::string> names = {kProductName, "vantrel-relay"};
    const struct {
        std::vector<RunningProcess> running;
        int expected;
    } cases[] = {
        // Alone, named differently from the product: counted once.
        {{{1, "vantrel-relay"}, {2, "bash"}}, 1},
        // Another instance under the program's name.
        {{{1, "vantrel-relay"}, {2, "vantrel-relay"}}, 2},
        // Another instance under the product name.
        {{{1, "vantrel-relay"}, {2, "Vantrel Relay"}}, 2},
        // Names compare whole and case-sensitively.
        {{{1, "vantrel-relay"}, {2, "vantrel relay"}, {3, "vantrel-relay2"}}, 1},
        // The count stops growing once the first name already gives two.
        {{{1, "Vantrel Relay"}, {2, "Vantrel Relay"}, {3, "vantrel-relay"}}, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(checkProcessCount(names, c.running), c.expected);
    }
    // A lone process that bears the product name counts itself once per name.
    EXPECT_EQ(checkProcessCount({kProductName, kProductName}, {{1, kProductName}}), 2);
}

// Names this process for the test and restores the old name afterwards.
class ProcessNamed {
public:
    explicit ProcessNamed(const std::string& name) : old_(processName()) {
        ::prctl(PR_SET_NAME, name.c_str());
    }
    ~ProcessNamed() { ::prctl(PR_SET_NAME, old_.c_str()); }

private:
    std::string old_;
};

TEST(ProcessList, CountsOtherProcessesOfTheUserByCommNotItself) {
    vantrel::relayworld::TempDir dir;
    const std::string name = "vt" + std::to_string(::getpid()); // at most 15 bytes, unique
    const auto program = dir.path() / name;
    std::filesystem::copy_file("/bin/sleep", program);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);

    ProcessNamed self(name);
    EXPECT_EQ(processName(), name);
    EXPECT_EQ(countOtherInstances(name), 0);

    vantrel::relayworld::ChildProcess child(program.string(), {"30"}, dir.path());
    // The child bears the name once it has executed the copy.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (countOtherInstances(name) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(countOtherInstances(name), 1);

    bool sawSelf = false;
    bool sawChild = false;
    for (const auto& process : runningProcesses()) {
        sawSelf = sawSelf || (process.pid == ::getpid() && process.name == name);
        sawChild = sawChild || (process.pid == child.pid() && process.name == name);
    }
    EXPECT_TRUE(sawSelf);
    EXPECT_TRUE(sawChild);

    // Processes of another user are not the user's applications.
    for (const auto& process : runningProcesses("/proc", ::getuid() + 4242)) {
        EXPECT_NE(process.pid, child.pid());
    }
    child.signal(SIGTERM);
    child.waitExit(std::chrono::seconds(5));
}

} // namespace
} // namespace relay
