#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace vantrel {

/// A shared pointer that several threads read and replace, each access one indivisible step.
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
        return std::exchange(value_, std::move(value));
    }

private:
    mutable std::mutex mutex_; ///< makes each access one step
    std::shared_ptr<T> value_; ///< the pointer held
};

} // namespace vantrel
