#include "server/BlockPool.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

namespace relay {

/// The header at the start of each block; the slots follow it.
struct BlockPool::Block {
    Block* previous = nullptr; ///< in the pool's list of open blocks
    Block* next = nullptr;     ///< in the pool's list of open blocks
    void* freed = nullptr;     ///< freed slots, each holding the next one's address
    std::size_t carved = 0;    ///< slots handed out at least once (the rest were never used)
    std::size_t used = 0;      ///< slots handed out now
    bool open = false;         ///< in the list of open blocks
};

namespace {

constexpr std::size_t roundUp(std::size_t value, std::size_t to) {
    return (value + to - 1) / to * to;
}

/// The machine's page size.
std::size_t pageBytes() {
    static const auto bytes = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return bytes;
}

// The address sanitizer's marks, where the program runs under it: a slot not handed out is
// poisoned, so a connection used after it was freed is reported as on the heap.
extern "C" void __asan_poison_memory_region(void const volatile* address, std::size_t size)
    __attribute__((weak));
extern "C" void __asan_unpoison_memory_region(void const volatile* address, std::size_t size)
    __attribute__((weak));

void poison(void* address, std::size_t size) {
    if (__asan_poison_memory_region != nullptr) {
        __asan_poison_memory_region(address, size);
    }
}

void unpoison(void* address, std::size_t size) {
    if (__asan_unpoison_memory_region != nullptr) {
        __asan_unpoison_memory_region(address, size);
    }
}

constexpr std::size_t kHeaderBytes = roundUp(sizeof(void*) * 6, alignof(std::max_align_t));

} // namespace

BlockPool::BlockPool(std::size_t objectSize)
    : slotSize_(roundUp(std::max(objectSize, sizeof(void*)), alignof(std::max_align_t))),
      slotsPerBlock_((kBlockBytes - kHeaderBytes) / slotSize_) {
    static_assert(sizeof(Block) <= kHeaderBytes);
}

BlockPool::~BlockPool() {
    while (open_ != nullptr) {
        Block* block = open_;
        unlinkLocked(block);
        unmapBlock(block);
    }
    if (spare_ != nullptr) {
        unmapBlock(spare_);
    }
}

BlockPool::Block* BlockPool::mapBlock() {
    // Twice the size, then the unaligned ends cut off: the block of any slot is found by
    // rounding its address down.
    const std::size_t mapped = 2 * kBlockBytes;
    void* area =
        ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) {
        return nullptr;
    }
    const auto start = reinterpret_cast<std::uintptr_t>(area);
    const auto aligned = roundUp(start, kBlockBytes);
    if (aligned > start) {
        ::munmap(area, aligned - start);
    }
    const auto end = start + mapped;
    if (end > aligned + kBlockBytes) {
        ::munmap(reinterpret_cast<void*>(aligned + kBlockBytes), end - aligned - kBlockBytes);
    }
    poison(reinterpret_cast<char*>(aligned) + kHeaderBytes, kBlockBytes - kHeaderBytes);
    return std::construct_at(reinterpret_cast<Block*>(aligned));
}

void BlockPool::unmapBlock(Block* block) noexcept {
    std::destroy_at(block);
    // The marks outlive the mapping: a later mapping at the same address starts clean.
    unpoison(block, kBlockBytes);
    ::munmap(block, kBlockBytes);
}

void BlockPool::unlinkLocked(Block* block) noexcept {
    if (block->previous != nullptr) {
        block->previous->next = block->next;
    } else {
        open_ = block->next;
    }
    if (block->next != nullptr) {
        block->next->previous = block->previous;
    }
    block->previous = block->next = nullptr;
    block->open = false;
}

void BlockPool::linkLocked(Block* block) noexcept {
    block->previous = nullptr;
    block->next = open_;
    if (open_ != nullptr) {
        open_->previous = block;
    }
    open_ = block;
    block->open = true;
}

void* BlockPool::allocate() {
    std::lock_guard guard(mutex_);
    Block* block = open_;
    if (block == nullptr) {
        block = std::exchange(spare_, nullptr);
        if (block == nullptr) {
            block = mapBlock();
            if (block == nullptr) {
                throw std::bad_alloc();
            }
            ++blocks_;
        }
        linkLocked(block);
    }
    void* slot = nullptr;
    if (block->freed != nullptr) {
        slot = block->freed;
        unpoison(slot, slotSize_);
        block->freed = *static_cast<void**>(slot);
    } else {
        slot = reinterpret_cast<char*>(block) + kHeaderBytes + block->carved * slotSize_;
        unpoison(slot, slotSize_);
        ++block->carved;
    }
    ++block->used;
    if (block->freed == nullptr && block->carved == slotsPerBlock_) {
        unlinkLocked(block); // full
    }
    return slot;
}

void BlockPool::deallocate(void* object) noexcept {
    if (object == nullptr) {
        return;
    }
    auto* block =
        reinterpret_cast<Block*>(reinterpret_cast<std::uintptr_t>(object) & ~(kBlockBytes - 1));
    std::lock_guard guard(mutex_);
    *static_cast<void**>(object) = block->freed;
    poison(object, slotSize_);
    block->freed = object;
    --block->used;
    if (block->used == 0) {
        if (block->open) {
            unlinkLocked(block);
        }
        if (spare_ == nullptr) {
            // Reset, so the spare hands out its slots in order again, and its pages past the
            // header's given back until they are written again.
            block->freed = nullptr;
            block->carved = 0;
            if (const std::size_t page = pageBytes(); page < kBlockBytes) {
                ::madvise(reinterpret_cast<char*>(block) + page, kBlockBytes - page, MADV_DONTNEED);
            }
            spare_ = block;
        } else {
            unmapBlock(block);
            --blocks_;
        }
    } else if (!block->open) {
        linkLocked(block);
    }
}

std::size_t BlockPool::blocks() const {
    std::lock_guard guard(mutex_);
    return blocks_;
}

} // namespace relay
