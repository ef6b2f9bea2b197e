#include "platform/Clock.h"
#include "platform/DescriptorWatch.h"

#include "relayworld/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <mutex>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// Each time the descriptor is readable the handler runs on the loop and reads it; a task
// queued with after() runs there too; once stop() has returned nothing more runs, and the
// descriptor is closed (the peer's end sees it go).
TEST(DescriptorWatchTest, ReadsOnTheLoopUntilStoppedAndThenClosesTheDescriptor) {
    EventLoop loop;
    ASSERT_FALSE(loop.start());
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
    UniqueFd peer(ends[1]);

    std::mutex mutex;
    std::vector<std::promise<std::string>> reads(2);
    std::size_t next = 0; // guarded by mutex
    std::atomic<int> handled{0};
    DescriptorWatch watch(loop);
    ASSERT_FALSE(watch.start(UniqueFd(ends[0]), [&](int fd) {
        EXPECT_TRUE(loop.runsHere());
        char buffer[64];
        std::string text;
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
            text.append(buffer, static_cast<std::size_t>(n));
        }
        ++handled;
        std::lock_guard guard(mutex);
        if (next < reads.size()) {
            reads[next++].set_value(text);
        }
    }));
    for (std::size_t i = 0; i < reads.size(); ++i) {
        const std::string text = i == 0 ? "first" : "second";
        ASSERT_EQ(::send(peer.get(), text.data(), text.size(), MSG_NOSIGNAL), 5 + i);
        EXPECT_EQ(reads[i].get_future().get(), text);
    }

    std::promise<bool> later;
    watch.after(1ms, [&] { later.set_value(loop.runsHere()); });
    EXPECT_TRUE(later.get_future().get());

    watch.after(1h, [] { ADD_FAILURE() << "a task after stop() ran"; });
    watch.stop();
    const int before = handled.load();
    // Closed: a send now finds no reader (without stop() closing it, it would be queued).
    EXPECT_EQ(::send(peer.get(), "x", 1, MSG_NOSIGNAL), -1);
    EXPECT_EQ(errno, EPIPE);
    std::promise<void> drained;
    loop.post([&] { drained.set_value(); });
    drained.get_future().wait();
    EXPECT_EQ(handled.load(), before);
}

// The inotify reader hands back every event of a batch, in order, with the names.
TEST(DescriptorWatchTest, InotifyEventsOfABatchComeInOrderWithTheirNames) {
    vantrel::relayworld::TempDir dir;
    UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    const int watch = ::inotify_add_watch(inotify.get(), dir.path().c_str(), IN_CREATE | IN_DELETE);
    ASSERT_GE(watch, 0);
    std::ofstream(dir.path() / "tty.A").put('x');
    std::ofstream(dir.path() / "b").put('x');
    std::filesystem::remove(dir.path() / "tty.A");
    const auto events = readInotifyEvents(inotify.get());
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].name, "tty.A");
    EXPECT_NE(events[0].mask & IN_CREATE, 0u);
    EXPECT_EQ(events[1].name, "b");
    EXPECT_EQ(events[2].name, "tty.A");
    EXPECT_NE(events[2].mask & IN_DELETE, 0u);
    for (const auto& event : events) {
        EXPECT_EQ(event.watch, watch);
    }
    EXPECT_TRUE(readInotifyEvents(inotify.get()).empty());
}

// The real clock's wake-ups are timers of its loop: they run on the loop's thread, the earlier
// deadline first whatever the order they were asked in, and a wake-up may ask for the next.
TEST(SteadyClockTest, WakeUpsRunOnTheLoopByDeadline) {
    EventLoop loop;
    ASSERT_FALSE(loop.start());
    SteadyClock clock(loop);
    std::mutex mutex;
    std::vector<int> order; // guarded by mutex
    std::promise<void> done;
    const auto now = clock.now();
    clock.wakeAt(now + 40ms, [&] {
        EXPECT_TRUE(loop.runsHere());
        EXPECT_GE(clock.now(), now + 40ms);
        std::lock_guard guard(mutex);
        order.push_back(2);
        clock.wakeAt(clock.now(), [&] {
            std::lock_guard inner(mutex);
            order.push_back(3);
            done.set_value();
        });
    });
    clock.wakeAt(now + 20ms, [&] {
        EXPECT_TRUE(loop.runsHere());
        std::lock_guard guard(mutex);
        order.push_back(1);
    });
    done.get_future().wait();
    std::lock_guard guard(mutex);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

} // namespace
} // namespace vantrel
