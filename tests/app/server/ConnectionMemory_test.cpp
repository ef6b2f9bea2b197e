#include "server/BlockPool.h"
#include "server/FifoQueue.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace relay {
namespace {

/// About the size of a connection.
struct Payload {
    explicit Payload(int v) : value(v) { bytes.fill(static_cast<char>(v)); }
    int value;
    std::array<char, 600> bytes{};
};

std::shared_ptr<Payload> make(const std::shared_ptr<BlockPool>& pool, int value) {
    return std::allocate_shared<Payload>(BlockPoolAllocator<Payload>(pool), value);
}

// A crowd's objects with their control blocks come from the pool, each its own and aligned;
// once the crowd is gone only one empty block is left, and it serves the next crowd.
TEST(BlockPool, ACrowdTakesItsBlocksWithItWhenItLeaves) {
    auto pool = std::make_shared<BlockPool>(sizeof(Payload) + 64);
    for (int round = 0; round < 2; ++round) {
        std::vector<std::shared_ptr<Payload>> crowd;
        for (int i = 0; i < 1000; ++i) {
            crowd.push_back(make(pool, i));
            ASSERT_EQ(reinterpret_cast<std::uintptr_t>(crowd.back().get()) %
                          alignof(std::max_align_t),
                      0u);
        }
        const std::size_t perBlock = BlockPool::kBlockBytes / pool->objectSize();
        EXPECT_GE(pool->blocks(), 1000 / perBlock) << "objects from the heap, not the pool";
        EXPECT_LE(pool->blocks(), 1000 / (perBlock - 1) + 2);
        // Freed out of order, then some taken again, the rest are untouched.
        for (std::size_t i = 0; i < crowd.size(); i += 3) {
            crowd[i].reset();
        }
        for (std::size_t i = 0; i < crowd.size(); i += 3) {
            crowd[i] = make(pool, static_cast<int>(i));
        }
        for (std::size_t i = 0; i < crowd.size(); ++i) {
            ASSERT_EQ(crowd[i]->value, static_cast<int>(i));
            ASSERT_EQ(crowd[i]->bytes.back(), static_cast<char>(i));
        }
        crowd.clear();
        EXPECT_EQ(pool->blocks(), 1u);
    }
}

// Objects outlive whoever made the pool; threads take and free at once (the sanitizer build
// watches the pool's lock).
TEST(BlockPool, ObjectsOutliveTheirMakerAndThreadsShareThePool) {
    std::vector<std::shared_ptr<Payload>> kept;
    {
        auto pool = std::make_shared<BlockPool>(sizeof(Payload) + 64);
        std::vector<std::jthread> threads;
        std::array<std::vector<std::shared_ptr<Payload>>, 4> made;
        for (std::size_t t = 0; t < made.size(); ++t) {
            threads.emplace_back([&pool, &mine = made[t], t] {
                for (int i = 0; i < 500; ++i) {
                    mine.push_back(make(pool, static_cast<int>(t)));
                    if (i % 2 == 0) {
                        mine.erase(mine.begin());
                    }
                }
            });
        }
        threads.clear();
        for (std::size_t t = 0; t < made.size(); ++t) {
            for (const auto& payload : made[t]) {
                EXPECT_EQ(payload->value, static_cast<int>(t));
            }
            kept.insert(kept.end(), made[t].begin(), made[t].end());
        }
    }
    EXPECT_EQ(kept.size(), 1000u);
    kept.clear(); // frees into the pool its last object keeps alive
}

// Order holds across the queue moving its elements down, and an emptied queue starts anew.
TEST(FifoQueue, KeepsOrderWhileItsFrontIsDropped) {
    FifoQueue<std::string> queue;
    int pushed = 0;
    int popped = 0;
    for (int step = 0; step < 2000; ++step) {
        queue.push_back(std::to_string(pushed++));
        if (step % 3 != 0) {
            ASSERT_EQ(queue.front(), std::to_string(popped++));
            queue.pop_front();
        }
        ASSERT_EQ(queue.size(), static_cast<std::size_t>(pushed - popped));
    }
    int expected = popped;
    for (const auto& item : queue) {
        ASSERT_EQ(item, std::to_string(expected++));
    }
    while (!queue.empty()) {
        ASSERT_EQ(queue.front(), std::to_string(popped++));
        queue.pop_front();
    }
    EXPECT_EQ(popped, pushed);
    queue.emplace_back("again");
    EXPECT_EQ(queue.front(), "again");
    EXPECT_EQ(queue.size(), 1u);
}

} // namespace
} // namespace relay
