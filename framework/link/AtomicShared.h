#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace vantrel {

/// A shared pointer that several threads read and replace, each access one indivisible step;
/// a Reader reads it often without the lock.
/// (std::atomic<std::shared_ptr> of the toolchain hides its lock from ThreadSanitizer, which
/// then reports every use as a race; a plain mutex keeps the tests' race reports meaningful.)
template <class T> class AtomicShared {
public:
    /// Holds `value` (may be null).
    explicit AtomicShared(std::shared_ptr<T> value = nullptr) : value_(std::move(value)) {}
    AtomicShared(const AtomicShared&) = delete;
    AtomicShared& operator=(const AtomicShared&) = delete;

    /// A copy of the pointer held now.
    std::shared_ptr<T> load() const {
        std::lock_guard guard(mutex_);
        return value_;
    }
    /// Replaces the pointer; the old object is let go outside the lock.
    void store(std::shared_ptr<T> value) { exchange(std::move(value)); }
    /// Replaces the pointer and returns the one held before.
    std::shared_ptr<T> exchange(std::shared_ptr<T> value) {
        std::lock_guard guard(mutex_);
        version_.fetch_add(1, std::memory_order_release);
        return std::exchange(value_, std::move(value));
    }

    /// One thread's reader of a pointer that is read far more often than it is replaced (on
    /// the event loop, once per batch): it remembers what it read, without owning it, and
    /// takes the lock only when the pointer was replaced since, so its reads in between take
    /// none. It never keeps an object alive: the object goes when the pointer lets go of it.
    /// Used by one thread at a time.
    class Reader {
    public:
        /// A reader of `source`, which must outlive it.
        explicit Reader(const AtomicShared& source) : source_(source) {}
        Reader(const Reader&) = delete;
        Reader& operator=(const Reader&) = delete;

        /// A copy of the pointer held now.
        std::shared_ptr<T> load() {
            if (const auto version = source_.version_.load(std::memory_order_acquire);
                version != seen_) {
                std::lock_guard guard(source_.mutex_);
                seen_ = source_.version_.load(std::memory_order_relaxed);
                held_ = source_.value_;
                isNull_ = source_.value_ == nullptr;
            }
            if (isNull_) {
                return nullptr;
            }
            if (auto value = held_.lock()) {
                return value;
            }
            // Replaced and let go since the version was read: the pointer held now.
            return source_.load();
        }

    private:
        const AtomicShared& source_;
        std::uint64_t seen_ = ~std::uint64_t{0}; ///< the version held_ is of
        std::weak_ptr<T> held_;                  ///< the pointer as last read
        bool isNull_ = true;                     ///< it was null
    };

private:
    mutable std::mutex mutex_;              ///< makes each access one step
    std::shared_ptr<T> value_;              ///< the pointer held
    std::atomic<std::uint64_t> version_{0}; ///< counts replacements; changed under mutex_
};

} // namespace vantrel
