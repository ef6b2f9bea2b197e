#pragma once

#include "coordinator/FrontEnd.h"

#include <mutex>
#include <string>
#include <vector>

namespace vantrel::test {

/// A front-end that keeps what it was told, for tests of the core; the user's commands are
/// played through its sink.
class RecordingFrontEnd : public relay::FrontEnd {
public:
    /// One call in the order made: "image status_idle.png", "reconnect hidden", "title ...",
    /// "headset ...", "notification <identifier>", "alert <message>", "initView", "close",
    /// "autoStart on", ...
    std::vector<std::string> calls() const {
        std::lock_guard guard(mutex_);
        return calls_;
    }
    /// Every notification posted, in order.
    std::vector<relay::Notification> notifications() const {
        std::lock_guard guard(mutex_);
        return notifications_;
    }
    /// Every alert shown, in order (their actions not yet run).
    std::vector<relay::Alert> alerts() const {
        std::lock_guard guard(mutex_);
        return alerts_;
    }
    /// Whether a notification service is there to take posts and registrations.
    void setServiceAvailable(bool available) {
        std::lock_guard guard(mutex_);
        serviceAvailable_ = available;
    }
    /// The sink commands go to.
    relay::CommandSink* sink() const {
        std::lock_guard guard(mutex_);
        return sink_;
    }

    /// Records the sink.
    void setCommandSink(relay::CommandSink* sink) override {
        std::lock_guard guard(mutex_);
        sink_ = sink;
    }
    /// Records "initView" and keeps the setup.
    void initView(const relay::ViewSetup& setup) override {
        std::lock_guard guard(mutex_);
        setup_ = setup;
        calls_.push_back("initView");
    }
    /// Records "close".
    void closePreferencesWindow() override { record("close"); }
    /// Records "autoStart on|off".
    void setAutoStartButtonState(bool on) override {
        record(on ? "autoStart on" : "autoStart off");
    }
    /// Records "logging on|off".
    void setLoggingButtonState(bool on) override { record(on ? "logging on" : "logging off"); }
    /// Records "image <name>".
    void setStatusImage(const std::string& imageName) override { record("image " + imageName); }
    /// Records "reconnect hidden|shown".
    void setReconnectItemHidden(bool hidden) override {
        record(hidden ? "reconnect hidden" : "reconnect shown");
    }
    /// Records "title <text>".
    void setClientCountTitle(const std::string& title) override { record("title " + title); }
    /// Records "headset <line>".
    void setHeadsetStateLine(const std::string& line) override { record("headset " + line); }
    /// Records "register" when a service is there.
    bool registerNotificationDelegate() override {
        std::lock_guard guard(mutex_);
        if (serviceAvailable_) {
            calls_.push_back("register");
        }
        return serviceAvailable_;
    }
    /// Records "notification <identifier or name>" when a service is there.
    bool postNotification(const relay::Notification& notification) override {
        std::lock_guard guard(mutex_);
        if (!serviceAvailable_) {
            return false;
        }
        notifications_.push_back(notification);
        calls_.push_back("notification " + notification.identifier.value_or(notification.name));
        return true;
    }
    /// Records "alert <message text>" and keeps the alert.
    void showAlert(relay::Alert alert) override {
        std::lock_guard guard(mutex_);
        calls_.push_back("alert " + alert.messageText);
        alerts_.push_back(std::move(alert));
    }

    /// The setup last given to initView.
    relay::ViewSetup setup() const {
        std::lock_guard guard(mutex_);
        return setup_;
    }

private:
    /// Appends one call.
    void record(std::string call) {
        std::lock_guard guard(mutex_);
        calls_.push_back(std::move(call));
    }

    mutable std::mutex mutex_;                       ///< guards everything below
    std::vector<std::string> calls_;                 ///< see calls()
    std::vector<relay::Notification> notifications_; ///< see notifications()
    std::vector<relay::Alert> alerts_;               ///< see alerts()
    relay::ViewSetup setup_;                         ///< see setup()
    relay::CommandSink* sink_ = nullptr;             ///< see sink()
    bool serviceAvailable_ = true;                   ///< see setServiceAvailable()
};

} // namespace vantrel::test
