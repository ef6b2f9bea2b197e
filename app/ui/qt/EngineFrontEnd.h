#pragma once

#include "coordinator/FrontEnd.h"
#include "platform/Executor.h"

#include <atomic>
#include <thread>

namespace relay {

class QtFrontEnd;

/// The desktop program's two queues between the core and the GUI. The core (the main queue
/// on the core loop) calls this front-end, and each call travels to the GUI thread on
/// `guiQueue`, in calling order, to be shown by `gui`; the user's commands come from `gui`
/// to this sink and travel to the main queue, where the core's sink takes them. So the GUI
/// thread shows only what it is told and never runs a decision of the core or reads its
/// state.
///
/// Start-up runs on the GUI's thread before its loop does: calls made there reach `gui`
/// at once. The answers the core needs at the time of its call (whether a notification
/// service takes posts) come from what the GUI last told. The three questions of the
/// preferences window (troubleshooting text, headset ports, a port's choice) are asked on
/// the main queue while the GUI waits: the core never waits for the GUI, so that wait ends.
/// Made and destroyed on the GUI thread; `gui` and `guiQueue` must outlive it.
class EngineFrontEnd final : public FrontEnd, public CommandSink {
public:
    EngineFrontEnd(QtFrontEnd& gui, vantrel::Executor& guiQueue);
    ~EngineFrontEnd() override;

    EngineFrontEnd(const EngineFrontEnd&) = delete;
    EngineFrontEnd& operator=(const EngineFrontEnd&) = delete;

    // FrontEnd, called by the core.
    void setCommandSink(CommandSink* sink) override { engineSink_.store(sink); }
    void initView(const ViewSetup& setup) override;
    void closePreferencesWindow() override;
    void setAutoStartButtonState(bool on) override;
    void setLoggingButtonState(bool on) override;
    void setNotificationsButtonState(bool on) override;
    void setStatusImage(const std::string& imageName) override;
    void setReconnectItemHidden(bool hidden) override;
    void setClientCountTitle(const std::string& title) override;
    void setHeadsetStateLine(const std::string& line) override;
    bool registerNotificationDelegate() override;
    bool postNotification(const Notification& notification) override;
    void showAlert(Alert alert) override;
    void setListeningPort(std::uint16_t port) override;
    void showPreferencesWindow() override;
    void withdrawNotification(const std::string& identifier) override;

    // CommandSink, called by the GUI.
    void reconnectClick() override;
    void switchAutoStart(bool on) override;
    void switchLogging(bool on) override;
    void switchNotifications(bool on) override;
    void linkSite() override;
    void reportBug() override;
    void checkUpdate() override;
    void exit() override;
    void notificationClosed(const std::optional<std::string>& identifier) override;
    std::string troubleshootingText() const override;
    HeadsetPortsView headsetPorts() const override;
    std::string chooseHeadsetPort(const HeadsetPortChoice& choice) override;
    void watchReadings(std::shared_ptr<ReadingObserver> observer) override;

private:
    /// Runs `show` with the GUI: at once on the GUI's thread, else queued to it.
    template <class Show> void toGui(Show show);
    /// Queues `command` for the core's sink on the main queue.
    template <class Command> void toCore(Command command);
    /// Asks the core's sink on the main queue and waits for its answer.
    template <class Question> auto ask(Question question) const;
    /// Takes the GUI's notification service state (GUI thread).
    void noteService();

    QtFrontEnd& gui_;                               ///< what shows the state
    vantrel::Executor& guiQueue_;                   ///< to the GUI thread
    const std::thread::id guiThread_;               ///< the GUI's thread
    std::atomic<CommandSink*> engineSink_{nullptr}; ///< the core's sink
    std::atomic<bool> serviceAvailable_{false};     ///< a notification service is there
    std::atomic<bool> serviceTakesPosts_{false};    ///< the service takes notifications
    std::atomic<bool> showNotifications_{true};     ///< the notifications switch
};

} // namespace relay
