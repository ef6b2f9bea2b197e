/*
 * Checks delivery by name and the lifetime of subscriptions. An observer is called for as long as
 * the handle returned by subscribe is held, and resetting the handle ends the calls, even from
 * inside the observer or while another thread is posting.
 */
#include "platform/NotificationCenter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vantrel {
namespace {

TEST(NotificationCenterTest, DeliversByNameUntilTheSubscriptionEnds) {
    NotificationCenter center;
    std::vector<std::string> seen;
    auto a = center.subscribe("A", [&](const Notification& n) {
        seen.push_back("A:" + std::any_cast<std::string>(n.userInfo.at("k")));
    });
    auto b = center.subscribe("B", [&](const Notification&) { seen.push_back("B"); });
    int owner = 0;
    const void* object = nullptr;
    auto a2 = center.subscribe("A", [&](const Notification& n) { object = n.object; });
    center.post("A", &owner, {{"k", std::string("v")}});
    // Nobody observes "C", so this post must change nothing.
    center.post("C", nullptr);
    EXPECT_EQ(seen, (std::vector<std::string>{"A:v"}));
    EXPECT_EQ(object, &owner);

    a.reset();
    // Moving the handle hands the subscription on without ending it, so the post to "B" below
    // still arrives. "A:w" never appears because a was reset.
    NotificationCenter::Subscription moved = std::move(b);
    center.post("A", nullptr, {{"k", std::string("w")}});
    center.post("B", nullptr);
    EXPECT_EQ(seen, (std::vector<std::string>{"A:v", "B"}));

    // An observer may end its own subscription while it runs.
    int calls = 0;
    // Declared before subscribing, so that the observer can capture the handle it later resets.
    NotificationCenter::Subscription self;
    self = center.subscribe("S", [&](const Notification&) {
        ++calls;
        self.reset();
    });
    center.post("S", nullptr);
    center.post("S", nullptr);
    EXPECT_EQ(calls, 1);
}

TEST(NotificationCenterTest, UnsubscribeWhilePostingFromAnotherThread) {
    NotificationCenter center;
    std::atomic<int> calls{0};
    std::atomic<bool> stop{false};
    auto sub = std::make_unique<NotificationCenter::Subscription>(
        center.subscribe("N", [&](const Notification&) { ++calls; }));
    std::jthread poster([&] {
        while (!stop) {
            center.post("N", nullptr);
        }
    });
    // Waiting for 100 calls makes sure that the reset happens while posts are really under way.
    while (calls < 100) {
        std::this_thread::yield();
    }
    sub.reset(); // once this returns no further call may come
    const int after = calls;
    for (int i = 0; i < 1000; ++i) {
        std::this_thread::yield();
    }
    EXPECT_EQ(calls.load(), after);
    // The jthread joins when the test ends, and its loop watches only this flag; without it the
    // join would never return.
    stop = true;
}

} // namespace
} // namespace vantrel
