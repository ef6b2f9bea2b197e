#include "program/InstanceSocket.h"

#include "platform/EventLoop.h"
#include "platform/Log.h"
#include "platform/UniqueFd.h"
#include "relayworld/TempDir.h"
#include "relayworld/Wait.h"
#include "support/LogCapture.h"
#include "support/OtherUser.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace relay {
namespace {

using namespace std::chrono_literals;
using Answer = InstanceSocket::Answer;

// Keeps what is posted, to run it when the test says.
class HeldQueue final : public vantrel::Executor {
public:
    void post(Task task) override {
        const std::lock_guard guard(mutex_);
        tasks_.push_back(std::move(task));
    }
    void runAll() {
        std::vector<Task> tasks;
        {
            const std::lock_guard guard(mutex_);
            tasks.swap(tasks_);
        }
        for (auto& task : tasks) {
            task();
        }
    }

private:
    std::mutex mutex_;
    std::vector<Task> tasks_;
};

// A socket file at `path` that listens and never accepts (`listening`), or one whose process
// ended long ago (the file of a relay that was killed).
vantrel::UniqueFd socketFile(const std::filesystem::path& path, bool listening) {
    vantrel::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.native().copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    if (listening) {
        EXPECT_EQ(::listen(fd.get(), 4), 0);
    } else {
        fd.reset();
    }
    return fd;
}

class InstanceSocketTest : public ::testing::Test {
protected:
    std::filesystem::path path() const { return dir.path() / InstanceSocket::kFileName; }

    vantrel::relayworld::TempDir dir;
    HeldQueue queue;
    int shown = 0;
};

TEST_F(InstanceSocketTest, ALaterStartOfTheSameUserGetsTheWindowShown) {
    // Also over the file a killed relay left behind.
    const auto stale = socketFile(path(), false);
    {
        InstanceSocket door(path(), queue, [this] { ++shown; });
        ASSERT_TRUE(door.serving());
        EXPECT_EQ(std::filesystem::status(path()).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        for (int ask = 1; ask <= 2; ++ask) {
            EXPECT_EQ(InstanceSocket::askToShowPreferences(path(), 5s), Answer::Shown);
            queue.runAll();
            EXPECT_EQ(shown, ask) << "shown on the queue, once per start";
        }
    }
    EXPECT_FALSE(std::filesystem::exists(path())) << "removed with the relay";
    EXPECT_EQ(InstanceSocket::askToShowPreferences(path(), 5s), Answer::NoWindow);
}

TEST_F(InstanceSocketTest, WhatIsNoRelayWithAWindowIsToldApart) {
    EXPECT_EQ(InstanceSocket::askToShowPreferences(path(), 5s), Answer::NoWindow)
        << "nothing there (a headless relay)";
    {
        const auto dead = socketFile(path(), false);
        EXPECT_EQ(InstanceSocket::askToShowPreferences(path(), 5s), Answer::NoWindow)
            << "the file of a relay that ended";
    }
    std::filesystem::remove(path());
    const auto mute = socketFile(path(), true);
    EXPECT_EQ(InstanceSocket::askToShowPreferences(path(), 200ms), Answer::NotAnswered)
        << "a listener that never answers is not waited for beyond the wait";
}

TEST_F(InstanceSocketTest, AnotherUserIsRefusedEvenWhereTheFileLetsItIn) {
    if (const auto why = vantrel::test::OtherUser::unavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    vantrel::test::LogCapture log;
    InstanceSocket door(path(), queue, [this] { ++shown; });
    ASSERT_TRUE(door.serving());
    // As in the moment between the socket's making and its 0600.
    std::filesystem::permissions(path(), std::filesystem::perms::all);
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(vantrel::test::kNobody) != 0 || ::setuid(vantrel::test::kNobody) != 0) {
            ::_exit(2);
        }
        ::_exit(InstanceSocket::askToShowPreferences(path(), 5s) == Answer::Shown ? 1 : 0);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    queue.runAll();
    EXPECT_EQ(shown, 0);
    // The refusal is logged on the loop.
    EXPECT_TRUE(vantrel::relayworld::waitUntil([&] { return log.contains("from another user"); }));
}

// The door waits on the loop it is given, and so does each caller: it starts no thread, and
// it can go on the loop itself as well as from another thread.
TEST_F(InstanceSocketTest, TheDoorIsServedOnTheLoopWithoutAThreadOfItsOwn) {
    vantrel::EventLoop loop;
    ASSERT_FALSE(loop.start());
    vantrel::log("threads of the process settled"); // the log's writer runs from here on
    const auto threads = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                             std::filesystem::directory_iterator());
    };
    const auto before = threads();
    auto door = std::make_unique<InstanceSocket>(
        path(), queue, [this] { ++shown; }, loop);
    ASSERT_TRUE(door->serving());
    EXPECT_EQ(threads(), before);
    EXPECT_EQ(InstanceSocket::askToShowPreferences(path(), 5s), Answer::Shown);
    queue.runAll();
    EXPECT_EQ(shown, 1);

    std::promise<void> gone;
    loop.post([&] {
        door.reset();
        gone.set_value();
    });
    gone.get_future().wait();
    EXPECT_FALSE(std::filesystem::exists(path())) << "removed on the loop too";
    EXPECT_EQ(InstanceSocket::askToShowPreferences(path(), 5s), Answer::NoWindow);
}

} // namespace
} // namespace relay
