#pragma once

#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

namespace relay {

/// A first-in first-out queue that holds no memory while it has never been used, and little
/// once emptied. std::deque takes a block of 512 bytes when it is made: a connection has two
/// queues, and a crowd of connections that never queue anything held them all, scattered
/// between the objects that outlive the crowd.
template <class T> class FifoQueue {
public:
    using iterator = typename std::vector<T>::iterator;

    bool empty() const { return head_ == items_.size(); }
    std::size_t size() const { return items_.size() - head_; }
    T& front() { return items_[head_]; }
    iterator begin() { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
    iterator end() { return items_.end(); }

    template <class... Args> void emplace_back(Args&&... args) {
        items_.emplace_back(std::forward<Args>(args)...);
    }
    void push_back(T value) { items_.push_back(std::move(value)); }

    /// Drops the front element at once (its memory too).
    void pop_front() {
        items_[head_++] = T();
        if (empty()) {
            clear();
        } else if (head_ >= kCompactFrom && head_ * 2 >= items_.size()) {
            // The dropped front is at least half of what is held: move the rest down, so
            // the dropped part never outgrows what is still queued, and no more elements move
            // than were dropped since the last move.
            items_.erase(items_.begin(), begin());
            head_ = 0;
        }
    }
    /// Drops every element; storage beyond a few elements goes back too.
    void clear() {
        if (items_.capacity() > kKeptCapacity) {
            std::vector<T>().swap(items_);
        } else {
            items_.clear();
        }
        head_ = 0;
    }

private:
    static constexpr std::size_t kCompactFrom = 32;  ///< dropped elements before moving
    static constexpr std::size_t kKeptCapacity = 16; ///< storage an empty queue keeps

    std::vector<T> items_; ///< the elements from head_ on are queued
    std::size_t head_ = 0; ///< index of the front element
};

} // namespace relay
