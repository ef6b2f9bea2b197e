#include "link/AtomicShared.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vantrel {
namespace {

// The reader sees each replacement at its next read, null included, and never keeps a
// replaced object alive: the object goes when the pointer lets go of it.
TEST(AtomicSharedReaderTest, SeesEveryReplacementAndKeepsNothingAlive) {
    AtomicShared<int> shared(std::make_shared<int>(1));
    AtomicShared<int>::Reader reader(shared);
    ASSERT_TRUE(reader.load());
    EXPECT_EQ(*reader.load(), 1);

    std::weak_ptr<int> first = shared.load();
    shared.store(std::make_shared<int>(2));
    EXPECT_TRUE(first.expired()) << "the reader's memory of it does not own it";
    EXPECT_EQ(*reader.load(), 2);

    shared.store(nullptr);
    EXPECT_EQ(reader.load(), nullptr);
    shared.store(std::make_shared<int>(3));
    EXPECT_EQ(*reader.load(), 3);
}

// A reader on one thread while another replaces the pointer: every read is a whole value that
// was stored, never a freed one (the sanitizer builds watch the rest).
TEST(AtomicSharedReaderTest, ReadsWhileAnotherThreadReplaces) {
    AtomicShared<int> shared(std::make_shared<int>(0));
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int n = 1; n <= 20000; ++n) {
            shared.store(n % 7 == 0 ? nullptr : std::make_shared<int>(n));
        }
        done = true;
    });
    AtomicShared<int>::Reader reader(shared);
    int last = 0;
    bool ordered = true;
    while (!done.load()) {
        if (const auto value = reader.load()) {
            ordered = ordered && *value >= last;
            last = *value;
        }
    }
    writer.join();
    EXPECT_TRUE(ordered) << "a read went back to an older value";
    EXPECT_EQ(*reader.load(), 20000);
}

} // namespace
} // namespace vantrel
