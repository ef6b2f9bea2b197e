#pragma once

#include "coordinator/FrontEnd.h"
#include "platform/Executor.h"
#include "ui/qt/PreferencesQuestions.h"

#include <atomic>
#include <memory>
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
/// preferences window (troubleshooting text, headset ports, a port's choice) take the way
/// of the commands to the core's sink, and its answer takes the way of the state back: the
/// GUI thread never waits for the core, nor the core for the GUI. As a CommandSink this
/// answers no question itself (the GUI asks through PreferencesQuestions).
///
/// Made and destroyed on the GUI thread; `gui` and `guiQueue` must outlive it, and
/// `guiQueue` also the questions still on their way. What it leaves on the main queue when it
/// goes reaches no sink (a question is answered empty).
class EngineFrontEnd final : public FrontEnd, public CommandSink, public PreferencesQuestions {
public:
    EngineFrontEnd(QtFrontEnd& gui, vantrel::Executor& guiQueue);
    ~EngineFrontEnd() override;

    EngineFrontEnd(const EngineFrontEnd&) = delete;
    EngineFrontEnd& operator=(const EngineFrontEnd&) = delete;

    // FrontEnd, called by the core.
    void setCommandSink(CommandSink* sink) override { core_->sink.store(sink); }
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
    void watchReadings(std::shared_ptr<ReadingObserver> observer) override;

    // PreferencesQuestions, asked by the GUI.
    void askTroubleshootingText(CoreAnswer<std::string> answer) override;
    void askHeadsetPorts(CoreAnswer<HeadsetPortsView> answer) override;
    void askChooseHeadsetPort(const HeadsetPortChoice& choice,
                              CoreAnswer<std::string> answer) override;

private:
    /// What the tasks on the main queue need, kept by them past this object's end.
    struct CoreSide {
        explicit CoreSide(vantrel::Executor& queue) : guiQueue(queue) {}
        std::atomic<CommandSink*> sink{nullptr}; ///< the core's sink; null once this goes
        vantrel::Executor& guiQueue;             ///< where answers go
    };

    /// Runs `show` with the GUI: at once on the GUI's thread, else queued to it.
    template <class Show> void toGui(Show show);
    /// Queues `command` for the core's sink on the main queue.
    template <class Command> void toCore(Command command);
    /// Asks the core's sink on the main queue; `answer` gets its answer on the GUI queue.
    template <class Question, class Value> void ask(Question question, CoreAnswer<Value> answer);
    /// Takes the GUI's notification service state (GUI thread).
    void noteService();

    QtFrontEnd& gui_;                            ///< what shows the state
    vantrel::Executor& guiQueue_;                ///< to the GUI thread
    const std::thread::id guiThread_;            ///< the GUI's thread
    std::shared_ptr<CoreSide> core_;             ///< shared with the tasks on the main queue
    std::atomic<bool> serviceAvailable_{false};  ///< a notification service is there
    std::atomic<bool> serviceTakesPosts_{false}; ///< the service takes notifications
    std::atomic<bool> showNotifications_{true};  ///< the notifications switch
};

} // namespace relay
