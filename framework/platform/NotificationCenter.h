#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vantrel {

/// Extra values carried by a notification, by key.
using UserInfo = std::map<std::string, std::any>;

/// One posted notification.
struct Notification {
    std::string name;   ///< what happened
    const void* object; ///< who posted it (may be null)
    UserInfo userInfo;  ///< details, by key
};

/// Delivers notifications by name to the observers that subscribed to that name, on the
/// posting thread, in subscription order.
class NotificationCenter {
public:
    /// The callback of one observer.
    using Observer = std::function<void(const Notification&)>;

    /// Ends an observation when destroyed (or reset); movable.
    class Subscription {
    public:
        Subscription() = default;
        ~Subscription();
        Subscription(Subscription&& other) noexcept;
        Subscription& operator=(Subscription&& other) noexcept;
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;

        /// Ends the observation now; once it returns the observer is not called again (unless
        /// from a call already running on this very thread).
        void reset();

    private:
        friend class NotificationCenter;
        struct Entry;
        explicit Subscription(std::shared_ptr<Entry> entry);
        std::shared_ptr<Entry> entry_; ///< the observation, shared with the centre
    };

    NotificationCenter() = default;
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    /// The process-wide centre.
    static NotificationCenter& defaultCenter();

    /// Calls `observer` for every later notification named `name`.
    [[nodiscard]] Subscription subscribe(std::string name, Observer observer);
    /// Delivers a notification to the current observers of `name`, on this thread.
    void post(std::string name, const void* object, UserInfo userInfo = {});

private:
    std::mutex mutex_;                                        ///< guards entries_
    std::vector<std::weak_ptr<Subscription::Entry>> entries_; ///< observations, oldest first
};

} // namespace vantrel
