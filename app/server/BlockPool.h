#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

namespace relay {

/// Memory for objects of at most one size, carved from blocks of 64 KiB mapped for them alone.
/// A block goes back to the system as soon as its last object is freed (one empty block is
/// kept for the next arrivals), so a crowd of connections takes its memory with it when it
/// leaves. From the general heap it stayed resident: the small objects that outlive a
/// connection (the socket library keeps each descriptor's state for reuse) sat on the same
/// pages. Any thread.
class BlockPool {
public:
    /// A pool for objects of up to `objectSize` bytes (aligned as std::max_align_t).
    explicit BlockPool(std::size_t objectSize);
    /// Unmaps every block; no object may be left.
    ~BlockPool();
    BlockPool(const BlockPool&) = delete;
    BlockPool& operator=(const BlockPool&) = delete;

    /// The largest object the pool holds.
    std::size_t objectSize() const { return slotSize_; }
    /// Memory for one object; throws std::bad_alloc when no block can be mapped.
    void* allocate();
    /// Gives back memory from allocate().
    void deallocate(void* object) noexcept;
    /// Blocks mapped now (tests).
    std::size_t blocks() const;

    /// Bytes of one block, also its alignment.
    static constexpr std::size_t kBlockBytes = 64 * 1024;

private:
    struct Block;
    /// Maps a block aligned to its size; nullptr when the system has none.
    static Block* mapBlock();
    static void unmapBlock(Block* block) noexcept;
    void unlinkLocked(Block* block) noexcept;
    void linkLocked(Block* block) noexcept;

    const std::size_t slotSize_;      ///< bytes per object, rounded up for alignment
    const std::size_t slotsPerBlock_; ///< objects a block holds after its header
    mutable std::mutex mutex_;        ///< guards the fields below and every block's own
    Block* open_ = nullptr;           ///< blocks with a free slot, most recently used first
    Block* spare_ = nullptr;          ///< an empty block kept for the next allocation
    std::size_t blocks_ = 0;          ///< blocks mapped, the spare among them
};

/// An allocator over a shared BlockPool for std::allocate_shared: the one allocation of the
/// object with its control block comes from the pool when it fits, any other from the heap.
/// Copies keep the pool alive, so an object outliving its creator still frees into it.
template <class T> class BlockPoolAllocator {
public:
    using value_type = T;

    explicit BlockPoolAllocator(std::shared_ptr<BlockPool> pool) : pool_(std::move(pool)) {}
    template <class U>
    BlockPoolAllocator(const BlockPoolAllocator<U>& other) // NOLINT: converting, as allocators are
        : pool_(other.pool()) {}

    T* allocate(std::size_t n) {
        if (fits(n)) {
            return static_cast<T*>(pool_->allocate());
        }
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* object, std::size_t n) noexcept {
        if (fits(n)) {
            pool_->deallocate(object);
        } else {
            std::allocator<T>().deallocate(object, n);
        }
    }

    const std::shared_ptr<BlockPool>& pool() const { return pool_; }
    template <class U> bool operator==(const BlockPoolAllocator<U>& other) const {
        return pool_ == other.pool();
    }

private:
    bool fits(std::size_t n) const {
        return n == 1 && sizeof(T) <= pool_->objectSize() &&
               alignof(T) <= alignof(std::max_align_t);
    }

    std::shared_ptr<BlockPool> pool_; ///< where objects that fit live
};

} // namespace relay
