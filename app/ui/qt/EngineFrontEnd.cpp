/*
 * Carries calls between the core's thread and the GUI thread, so that neither waits for the other.
 * What is to be shown goes through toGui, which runs it directly on the GUI thread and queues it
 * from elsewhere. The user's commands go through toCore and the questions through ask, whose
 * answer comes back on the GUI queue. Arguments are copied or moved into the queued tasks, because
 * the caller's own may be gone when these run. What the core must know at once is read from
 * atomics that noteService and setNotificationsButtonState fill.
 */
#include "ui/qt/EngineFrontEnd.h"

#include "ui/qt/QtFrontEnd.h"

#include <utility>

namespace relay {

EngineFrontEnd::EngineFrontEnd(QtFrontEnd& gui, vantrel::Executor& guiQueue)
    : gui_(gui), guiQueue_(guiQueue), guiThread_(std::this_thread::get_id()),
      core_(std::make_shared<CoreSide>(guiQueue)) {
    // Fills both flags at the start: the handler set next runs only when the service comes or
    // goes, and until then they would stay false.
    noteService();
    gui_.setNotificationServiceChanged([this] { noteService(); });
    gui_.setCommandSink(this);
    gui_.setPreferencesQuestions(this);
}

EngineFrontEnd::~EngineFrontEnd() {
    // The GUI's links to this object go first, so that it no longer calls in here. With the sink
    // cleared, tasks still waiting on the main queue find null and skip their command.
    gui_.setPreferencesQuestions(nullptr);
    gui_.setCommandSink(nullptr);
    gui_.setNotificationServiceChanged({});
    core_->sink.store(nullptr);
}

void EngineFrontEnd::noteService() {
    serviceAvailable_.store(gui_.registerNotificationDelegate());
    serviceTakesPosts_.store(gui_.notificationServiceTakesPosts());
}

// A direct call on the GUI thread runs ahead of anything still waiting in the queue; calls from
// another thread keep their order among themselves.
template <class Show> void EngineFrontEnd::toGui(Show show) {
    if (std::this_thread::get_id() == guiThread_) {
        show(gui_);
        return;
    }
    guiQueue_.post([this, show = std::move(show)]() mutable { show(gui_); });
}

template <class Command> void EngineFrontEnd::toCore(Command command) {
    // The task holds the shared CoreSide and not this object, so it may run after this one has
    // gone. The sink is read when the task runs: a command given before the core set its sink
    // still reaches it if one is there by then.
    vantrel::mainQueue().post([core = core_, command = std::move(command)]() mutable {
        if (CommandSink* sink = core->sink.load()) {
            command(*sink);
        }
    });
}

template <class Question, class Value>
void EngineFrontEnd::ask(Question question, CoreAnswer<Value> answer) {
    vantrel::mainQueue().post(
        [core = core_, question = std::move(question), answer = std::move(answer)]() mutable {
            CommandSink* sink = core->sink.load();
            // Without a sink the answer is a value-initialised Value, and it is still delivered:
            // PreferencesWindow::ask would otherwise keep its question in flight for good.
            Value value = sink != nullptr ? question(*sink) : Value{};
            // Always through the queue, also when it is empty: the answer's function is the GUI's
            // and goes there.
            core->guiQueue.post([answer = std::move(answer), value = std::move(value)]() mutable {
                answer(std::move(value));
            });
        });
}

void EngineFrontEnd::initView(const ViewSetup& setup) {
    toGui([setup](QtFrontEnd& gui) { gui.initView(setup); });
}

void EngineFrontEnd::closePreferencesWindow() {
    toGui([](QtFrontEnd& gui) { gui.closePreferencesWindow(); });
}

void EngineFrontEnd::setAutoStartButtonState(bool on) {
    toGui([on](QtFrontEnd& gui) { gui.setAutoStartButtonState(on); });
}

void EngineFrontEnd::setLoggingButtonState(bool on) {
    toGui([on](QtFrontEnd& gui) { gui.setLoggingButtonState(on); });
}

void EngineFrontEnd::setNotificationsButtonState(bool on) {
    // Stored during the call, before the GUI has shown the change: a postNotification that the
    // core makes right after switching this off already returns false.
    showNotifications_.store(on);
    toGui([on](QtFrontEnd& gui) { gui.setNotificationsButtonState(on); });
}

void EngineFrontEnd::setStatusImage(const std::string& imageName) {
    toGui([imageName](QtFrontEnd& gui) { gui.setStatusImage(imageName); });
}

void EngineFrontEnd::setReconnectItemHidden(bool hidden) {
    toGui([hidden](QtFrontEnd& gui) { gui.setReconnectItemHidden(hidden); });
}

void EngineFrontEnd::setClientCountTitle(const std::string& title) {
    toGui([title](QtFrontEnd& gui) { gui.setClientCountTitle(title); });
}

void EngineFrontEnd::setHeadsetStateLine(const std::string& line) {
    toGui([line](QtFrontEnd& gui) { gui.setHeadsetStateLine(line); });
}

bool EngineFrontEnd::registerNotificationDelegate() {
    if (std::this_thread::get_id() == guiThread_) {
        return gui_.registerNotificationDelegate();
    }
    // Off the GUI thread this is what noteService last stored, so a change of the service counts
    // once the GUI has told of it.
    return serviceAvailable_.load();
}

bool EngineFrontEnd::postNotification(const Notification& notification) {
    if (std::this_thread::get_id() == guiThread_) {
        return gui_.postNotification(notification);
    }
    // The rate limit counts what goes on screen: the answer is the GUI's as it would give it.
    // The log line is the core's, so it keeps its place among the core's other lines.
    const bool shown = showNotifications_.load();
    QtFrontEnd::logNotification(notification, shown);
    toGui([notification](QtFrontEnd& gui) { gui.presentNotification(notification); });
    // The notification is queued to the GUI even when this returns false.
    return shown && serviceTakesPosts_.load();
}

void EngineFrontEnd::showAlert(Alert alert) {
    if (std::this_thread::get_id() == guiThread_) {
        gui_.showAlert(std::move(alert));
        return;
    }
    // Logged before `alert` is moved into the task. The lambda is mutable so that it can move the
    // alert on; from a const capture it would be copied.
    QtFrontEnd::logAlert(alert);
    toGui([alert = std::move(alert)](QtFrontEnd& gui) mutable {
        gui.presentAlert(std::move(alert));
    });
}

void EngineFrontEnd::setListeningPort(std::uint16_t port) {
    toGui([port](QtFrontEnd& gui) { gui.setListeningPort(port); });
}

void EngineFrontEnd::showPreferencesWindow() {
    toGui([](QtFrontEnd& gui) { gui.showPreferencesWindow(); });
}

// Takes the same queue as postNotification, so a withdrawal made after a post also reaches the GUI
// after it.
void EngineFrontEnd::withdrawNotification(const std::string& identifier) {
    toGui([identifier](QtFrontEnd& gui) { gui.withdrawNotification(identifier); });
}

void EngineFrontEnd::reconnectClick() {
    toCore([](CommandSink& sink) { sink.reconnectClick(); });
}

void EngineFrontEnd::switchAutoStart(bool on) {
    toCore([on](CommandSink& sink) { sink.switchAutoStart(on); });
}

void EngineFrontEnd::switchLogging(bool on) {
    toCore([on](CommandSink& sink) { sink.switchLogging(on); });
}

void EngineFrontEnd::switchNotifications(bool on) {
    toCore([on](CommandSink& sink) { sink.switchNotifications(on); });
}

void EngineFrontEnd::linkSite() {
    toCore([](CommandSink& sink) { sink.linkSite(); });
}

void EngineFrontEnd::reportBug() {
    toCore([](CommandSink& sink) { sink.reportBug(); });
}

void EngineFrontEnd::checkUpdate() {
    toCore([](CommandSink& sink) { sink.checkUpdate(); });
}

void EngineFrontEnd::exit() {
    toCore([](CommandSink& sink) { sink.exit(); });
}

void EngineFrontEnd::notificationClosed(const std::optional<std::string>& identifier) {
    toCore([identifier](CommandSink& sink) { sink.notificationClosed(identifier); });
}

void EngineFrontEnd::watchReadings(std::shared_ptr<ReadingObserver> observer) {
    // The task shares ownership of the observer, which therefore lives until the core's sink has
    // been given it, even if the caller lets go at once.
    toCore([observer = std::move(observer)](CommandSink& sink) { sink.watchReadings(observer); });
}

void EngineFrontEnd::askTroubleshootingText(CoreAnswer<std::string> answer) {
    ask([](CommandSink& sink) { return sink.troubleshootingText(); }, std::move(answer));
}

void EngineFrontEnd::askHeadsetPorts(CoreAnswer<HeadsetPortsView> answer) {
    ask([](CommandSink& sink) { return sink.headsetPorts(); }, std::move(answer));
}

void EngineFrontEnd::askChooseHeadsetPort(const HeadsetPortChoice& choice,
                                          CoreAnswer<std::string> answer) {
    ask([choice](CommandSink& sink) { return sink.chooseHeadsetPort(choice); }, std::move(answer));
}

} // namespace relay
