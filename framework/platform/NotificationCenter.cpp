#include "platform/NotificationCenter.h"

#include <algorithm>

namespace vantrel {

struct NotificationCenter::Subscription::Entry {
    std::string name;
    Observer observer;
    // Held while the observer runs, so that reset() returns only after a running call ended;
    // recursive so an observer may end its own subscription.
    std::recursive_mutex calling;
    bool active = true; // guarded by `calling`
};

NotificationCenter::Subscription::Subscription(std::shared_ptr<Entry> entry)
    : entry_(std::move(entry)) {}

NotificationCenter::Subscription::~Subscription() {
    reset();
}

NotificationCenter::Subscription::Subscription(Subscription&& other) noexcept
    : entry_(std::move(other.entry_)) {}

NotificationCenter::Subscription&
NotificationCenter::Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        reset();
        entry_ = std::move(other.entry_);
    }
    return *this;
}

void NotificationCenter::Subscription::reset() {
    if (!entry_) {
        return;
    }
    {
        std::lock_guard guard(entry_->calling);
        entry_->active = false;
    }
    entry_.reset(); // the centre holds only a weak reference and forgets it at the next post
}

NotificationCenter& NotificationCenter::defaultCenter() {
    // Leaked on purpose: observers may post while static destructors run at exit.
    static auto* center = new NotificationCenter; // NOLINT
    return *center;
}

NotificationCenter::Subscription NotificationCenter::subscribe(std::string name,
                                                               Observer observer) {
    auto entry = std::make_shared<Subscription::Entry>();
    entry->name = std::move(name);
    entry->observer = std::move(observer);
    std::lock_guard guard(mutex_);
    entries_.push_back(entry);
    return Subscription(std::move(entry));
}

void NotificationCenter::post(std::string name, const void* object, UserInfo userInfo) {
    std::vector<std::shared_ptr<Subscription::Entry>> targets;
    {
        std::lock_guard guard(mutex_);
        std::erase_if(entries_, [](const auto& weak) { return weak.expired(); });
        for (const auto& weak : entries_) {
            if (auto entry = weak.lock(); entry && entry->name == name) {
                targets.push_back(std::move(entry));
            }
        }
    }
    const Notification notification{std::move(name), object, std::move(userInfo)};
    // Observers run without the centre's lock, so they may subscribe or post themselves.
    for (const auto& entry : targets) {
        std::lock_guard guard(entry->calling);
        if (entry->active) {
            entry->observer(notification);
        }
    }
}

} // namespace vantrel
