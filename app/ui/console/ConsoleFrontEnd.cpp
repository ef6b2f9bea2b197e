#include "ui/console/ConsoleFrontEnd.h"

#include "platform/Executor.h"
#include "platform/Log.h"

namespace relay {
namespace {

std::string onOff(bool on) {
    return on ? "on" : "off";
}

// What the headless log says for each status icon, so the line reads without the tray.
std::string describeImage(const std::string& name) {
    if (name == "status_idle" || name == "status_idle.png") {
        return "idle";
    }
    if (name == "exclamation_red.png" || name == "exclamation_red") {
        // Shown for a failed attempt, a lost headset and a departure with the headset
        // released alike; the lines before it say which.
        return "headset not connected";
    }
    if (name == "status_connected" || name == "status_connected.png") {
        return "headset connected";
    }
    if (name == "hourglass.png" || name == "hourglass") {
        return "connecting to the headset";
    }
    return name;
}

} // namespace

void ConsoleFrontEnd::initView(const ViewSetup& setup) {
    vantrel::log("Status: " + describeImage(setup.statusImage) + " (" + setup.appName + " " +
                 setup.version + ")");
    lastTitle_ = setup.clientCountTitle;
    reconnectHidden_ = true;
}

void ConsoleFrontEnd::setAutoStartButtonState(bool on) {
    vantrel::log("Start at login: " + onOff(on));
}

void ConsoleFrontEnd::setLoggingButtonState(bool on) {
    vantrel::log("Recording to file: " + onOff(on));
}

void ConsoleFrontEnd::setStatusImage(const std::string& imageName) {
    vantrel::log("Status: " + describeImage(imageName));
}

void ConsoleFrontEnd::setReconnectItemHidden(bool hidden) {
    if (reconnectHidden_ == hidden) {
        return;
    }
    reconnectHidden_ = hidden;
    vantrel::logDebug(hidden ? "Reconnect: not offered" : "Reconnect: offered");
}

void ConsoleFrontEnd::setClientCountTitle(const std::string& title) {
    if (title == lastTitle_) {
        return;
    }
    lastTitle_ = title;
    vantrel::log("Clients: " + title);
}

bool ConsoleFrontEnd::postNotification(const Notification& notification) {
    std::string line = "Notification: " + notification.title;
    if (!notification.description.empty()) {
        line += notification.title.empty() ? "" : ": ";
        line += notification.description;
    }
    vantrel::log(line);
    // A log line stays on no screen: it has gone as soon as it is written, so the rate limit
    // of failure notifications never holds back the next one in the log.
    vantrel::mainQueue().post([sink = sink_, identifier = notification.identifier] {
        if (CommandSink* current = sink->load()) {
            current->notificationClosed(identifier);
        }
    });
    return true;
}

void ConsoleFrontEnd::showAlert(Alert alert) {
    std::string line = "Alert: " + alert.messageText;
    if (!alert.informativeText.empty()) {
        line += alert.messageText.empty() ? "" : ": ";
        line += alert.informativeText;
    }
    vantrel::log(line);
    if (alert.onDismiss) {
        // No one can click a button here; the alert counts as dismissed once the caller's
        // sequence has run on.
        vantrel::mainQueue().post(std::move(alert.onDismiss));
    }
}

} // namespace relay
