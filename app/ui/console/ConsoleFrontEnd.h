#pragma once

#include "coordinator/FrontEnd.h"

#include <atomic>
#include <memory>

namespace relay {

/// The headless front-end: tells each status change, notification and alert as one log line.
class ConsoleFrontEnd : public FrontEnd {
public:
    /// Forwards commands to `sink` (may be null until setCommandSink).
    explicit ConsoleFrontEnd(CommandSink* sink = nullptr)
        : sink_(std::make_shared<std::atomic<CommandSink*>>(sink)) {}
    /// Tasks it posted that are still queued find no sink any more.
    ~ConsoleFrontEnd() override { sink_->store(nullptr); }

    /// See FrontEnd.
    void setCommandSink(CommandSink* sink) override { sink_->store(sink); }
    /// Logs the menu it would build.
    void initView(const ViewSetup& setup) override;
    /// There is no window; nothing to close.
    void closePreferencesWindow() override {}
    /// Logs the start-at-login state.
    void setAutoStartButtonState(bool on) override;
    /// Logs the recording state.
    void setLoggingButtonState(bool on) override;
    /// Logs the status icon's name.
    void setStatusImage(const std::string& imageName) override;
    /// Logs whether reconnecting is offered.
    void setReconnectItemHidden(bool hidden) override;
    /// Logs the client-count text when it changes.
    void setClientCountTitle(const std::string& title) override;
    /// The log is always there to take notifications.
    bool registerNotificationDelegate() override { return true; }
    /// Logs the notification's title and text, then reports it closed (on the main queue).
    bool postNotification(const Notification& notification) override;
    /// Logs the alert and dismisses it at once: its action runs on the main queue.
    void showAlert(Alert alert) override;

    /// The commands the console takes (from switches or signals), forwarded to the sink.
    CommandSink* commandSink() const { return sink_->load(); }

private:
    std::shared_ptr<std::atomic<CommandSink*>>
        sink_;                            ///< receives the commands; shared with posted tasks
    std::string lastTitle_;               ///< entry 0's text, to log it only when it changes
    std::optional<bool> reconnectHidden_; ///< last reconnect visibility, logged on change
};

} // namespace relay
