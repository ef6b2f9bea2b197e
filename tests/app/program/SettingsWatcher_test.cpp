#include "program/SettingsWatcher.h"

#include "platform/EventLoop.h"
#include "platform/RunLoop.h"
#include "relayworld/TempDir.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

namespace relay {
namespace {

using namespace std::chrono_literals;
using vantrel::relayworld::TempDir;

// Runs what the loop has read by now and what that handed to `queue`.
void settle(vantrel::EventLoop& loop, vantrel::RunLoop& queue) {
    std::promise<void> read;
    loop.post([&] { read.set_value(); });
    read.get_future().wait();
    queue.drain();
}

// The file written anew in either way the stores are (replaced by a rename, or closed after a
// write) is told on the queue; another file of the folder is not, nor anything after the
// watcher has gone.
TEST(SettingsWatcherTest, TellsEachNewWriteOfItsFileOnTheQueueAndNothingElse) {
    TempDir dir;
    const auto file = dir.path() / "defaults.plist";
    vantrel::EventLoop loop;
    ASSERT_FALSE(loop.start());
    vantrel::RunLoop queue;
    int changes = 0; // the queue's thread (this one) alone
    auto watcher = std::make_unique<SettingsWatcher>(
        file, queue, [&] { ++changes; }, loop);
    ASSERT_TRUE(watcher->watching());

    std::ofstream(dir.path() / "defaults.plist.new") << "a";
    std::filesystem::rename(dir.path() / "defaults.plist.new", file);
    ASSERT_TRUE(queue.runUntil([&] { return changes == 1; }, 10s));
    std::ofstream(file) << "b";
    ASSERT_TRUE(queue.runUntil([&] { return changes == 2; }, 10s));

    std::ofstream(dir.path() / "Customer.plist") << "c";
    settle(loop, queue);
    EXPECT_EQ(changes, 2);

    watcher.reset();
    std::ofstream(file) << "d";
    settle(loop, queue);
    EXPECT_EQ(changes, 2);
}

TEST(SettingsWatcherTest, AFolderThatCannotBeWatchedIsSaidOnce) {
    vantrel::test::LogCapture logs;
    TempDir dir;
    vantrel::EventLoop loop;
    ASSERT_FALSE(loop.start());
    vantrel::RunLoop queue;
    SettingsWatcher watcher(
        dir.path() / "absent" / "defaults.plist", queue, [] {}, loop);
    EXPECT_FALSE(watcher.watching());
    EXPECT_EQ(logs.count("Cannot watch " + (dir.path() / "absent").string() +
                         ": No such file or directory; a setting another start stores is taken "
                         "up at the next start"),
              1u);
}

} // namespace
} // namespace relay
