#include "ui/qt/QtFrontEnd.h"

#include "platform/Executor.h"
#include "platform/Log.h"
#include "program/Resources.h"
#include "ui/qt/DesktopNotifications.h"
#include "ui/qt/PreferencesWindow.h"
#include "ui/qt/SignalWindow.h"
#include "ui/qt/StatusNotifierItem.h"
#include "ui/qt/XEmbedTray.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSpacerItem>
#include <QSystemTrayIcon>
#include <QTimer>

namespace relay {
namespace {

using namespace std::chrono_literals;

constexpr auto kTrayLookInterval = 250ms;
// Room beside a window's title for the window manager's buttons and icon.
constexpr int kTitleBarAllowance = 160;
constexpr const char* kAlertGroupProperty = "vantrelAlertGroup";
// Once the window stands in for the tray, a panel started later is looked for at this pace:
// a question to the X server and one to the bus, cheap enough for the whole run.
constexpr auto kLateTrayLookInterval = 1s;
// The icon of the failed state, the one the bus item asks for attention with.
constexpr std::string_view kFailedImage = "exclamation_red.png";

// Example: "R&D" becomes "R&&D", which the menu displays as "R&D".
QString menuText(const std::string& text) {
    // A lone '&' would turn the next letter into a shortcut instead of showing itself.
    return QString::fromStdString(text).replace(QLatin1Char('&'), QStringLiteral("&&"));
}

/// A catalogue's entry title, whose '&' marks the entry's mnemonic.
QString entryText(const std::string& text) {
    return QString::fromStdString(text);
}

} // namespace

QtFrontEnd::QtFrontEnd(const Resources& resources, std::optional<QDBusConnection> sessionBus,
                       std::chrono::milliseconds trayWait)
    : resources_(resources), sessionBus_(std::move(sessionBus)), trayWait_(trayWait) {
    if (sessionBus_) {
        notifications_ = std::make_unique<DesktopNotifications>(
            *sessionBus_,
            [this](const std::optional<std::string>& identifier) {
                forward([&](CommandSink& sink) { sink.notificationClosed(identifier); });
            },
            [this](const std::string& action) { notificationAction(action); });
    }
}

// Defined here because the header only forward-declares the types held by unique_ptr, and deleting
// them needs their full definitions.
QtFrontEnd::~QtFrontEnd() = default;

void QtFrontEnd::initView(const ViewSetup& setup) {
    setup_ = setup;
    statusImage_ = setup.statusImage;
    clientCountLine_ = setup.clientCountTitle;
    headsetStateLine_ = setup.headsetStateTitle;
    statusMenu_ = std::make_unique<QMenu>();
    // Informative only: an entry without an action shows greyed.
    clientCountItem_ = statusMenu_->addAction(menuText(setup.clientCountTitle));
    clientCountItem_->setEnabled(false);
    headsetStateItem_ = statusMenu_->addAction(menuText(setup.headsetStateTitle));
    headsetStateItem_->setEnabled(false);
    headsetStateItem_->setVisible(!setup.headsetStateTitle.empty());
    reconnectItem_ = statusMenu_->addAction(entryText(setup.reconnectTitle), this, [this] {
        forward([](auto& s) { s.reconnectClick(); });
    });
    reconnectItem_->setVisible(false);
    statusMenu_->addSeparator();
    statusMenu_->addAction(entryText(setup.preferencesTitle), this,
                           [this] { showPreferencesWindow(); });
    statusMenu_->addAction(entryText(setup.showSignalTitle), this,
                           [this] { signalWindow().present(); });
    statusMenu_->addSeparator();
    statusMenu_->addAction(entryText(setup.supportSiteTitle), this,
                           [this] { forward([](auto& s) { s.linkSite(); }); });
    statusMenu_->addAction(entryText(setup.reportBugTitle), this,
                           [this] { forward([](auto& s) { s.reportBug(); }); });
    statusMenu_->addAction(entryText(setup.checkUpdateTitle), this,
                           [this] { forward([](auto& s) { s.checkUpdate(); }); });
    statusMenu_->addSeparator();
    statusMenu_->addAction(entryText(setup.exitTitle), this,
                           [this] { forward([](auto& s) { s.exit(); }); });

    preferencesWindow().setNameAndVersion(setup.appName, setup.version);
    preferencesWindow().setWebsite(setup.website);

    // Qt settles on the bus tray or the X11 tray once, when the first icon is made: wait for
    // a host before that, without holding up the main queue.
    trayDeadline_ = std::chrono::steady_clock::now() + trayWait_;
    trayLook_ = std::make_unique<QTimer>();
    trayLook_->setInterval(kTrayLookInterval);
    connect(trayLook_.get(), &QTimer::timeout, this, [this] { lookForTrayHost(); });
    trayLook_->start();
    lookForTrayHost();
}

void QtFrontEnd::lookForTrayHost() {
    if (statusItem_ || busItem_ || !trayLook_ || trayLookPending_) {
        return;
    }
    const bool onBus = sessionBus_ && sessionBus_->isConnected() && !busItemRefused_;
    if (!onBus && xembedTrayPresent()) {
        createStatusItem();
        return;
    }
    if (!fallbackShown_ && std::chrono::steady_clock::now() >= trayDeadline_) {
        showTrayFallback();
    }
    if (!onBus) {
        return; // only an X11 tray can come
    }
    // A panel that offers both kinds gets the bus item: only that one can ask for attention.
    QDBusMessage get = QDBusMessage::createMethodCall(
        QStringLiteral("org.kde.StatusNotifierWatcher"), QStringLiteral("/StatusNotifierWatcher"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QStringLiteral("org.kde.StatusNotifierWatcher")
        << QStringLiteral("IsStatusNotifierHostRegistered");
    trayLookPending_ = true;
    auto* pending = new QDBusPendingCallWatcher(sessionBus_->asyncCall(get, 2000), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher* answered) {
                trayLookPending_ = false;
                QDBusPendingReply<QDBusVariant> reply = *answered;
                answered->deleteLater();
                if (reply.isValid() && reply.value().variant().toBool()) {
                    createBusStatusItem();
                } else if (xembedTrayPresent()) {
                    createStatusItem();
                }
            });
}

void QtFrontEnd::showTrayFallback() {
    // Qt is not asked here: its first look at the trays settles, for the whole run, which
    // kind it uses, and a panel that comes later would never get the icon.
    fallbackShown_ = true;
    trayLook_->setInterval(kLateTrayLookInterval);
    vantrel::log(vantrel::LogLevel::Notice,
                 "No system tray on this desktop: the status menu is not shown, the "
                 "preferences window offers Quit instead");
    preferencesWindow().setQuitOffered(true);
    preferencesWindow().present();
}

void QtFrontEnd::createStatusItem() {
    if (!trayLook_) {
        return;
    }
    // Asked only once no panel's watcher with a host was there, so Qt settles on the X11 tray
    // and never exports an item of its own beside ours.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        // A host that went again between the look and now: the looks go on.
        if (!fallbackShown_) {
            showTrayFallback();
        }
        return;
    }
    statusItem_ = std::make_unique<QSystemTrayIcon>();
    statusItem_->setToolTip(toolTip());
    // Qt opens it on the right click.
    statusItem_->setContextMenu(statusMenu_.get());
    setStatusImage(statusImage_);
    connect(statusItem_.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
                    signalWindow().present();
                }
            });
    statusItem_->show();
    trayFound();
}

void QtFrontEnd::createBusStatusItem() {
    if (!trayLook_ || busItem_) {
        return;
    }
    StatusNotifierItem::Handlers handlers;
    handlers.activate = [this] { signalWindow().present(); };
    handlers.contextMenu = [this](QPoint where) { statusMenu_->popup(where); };
    busItem_ = std::make_unique<StatusNotifierItem>(
        *sessionBus_, QStringLiteral("vantrel-relay"),
        QString::fromStdString(setup_.appName.empty() ? "Vantrel Relay" : setup_.appName),
        *statusMenu_, std::move(handlers));
    if (const auto attention = resources_.pathForImageResource(kFailedImage)) {
        busItem_->setAttentionIcon(*attention);
    }
    setStatusImage(statusImage_);
    updateToolTip();
    if (!busItem_->start()) {
        busItem_.reset();
        busItemRefused_ = true;
        vantrel::log(vantrel::LogLevel::Warning,
                     "The status item could not be put on the session bus: looking for an X11 "
                     "tray instead");
        return;
    }
    trayFound();
}

void QtFrontEnd::trayFound() {
    trayLook_->stop();
    trayLook_.reset();
    if (fallbackShown_) {
        // The menu has Quit and Preferences again: the window that stood in for it goes.
        preferencesWindow().setQuitOffered(false);
        preferencesWindow().hide();
        vantrel::log("A system tray came: the status icon replaces the window");
    }
    vantrel::log("Status icon shown in the system tray");
}

PreferencesWindow& QtFrontEnd::preferencesWindow() {
    if (!preferences_) {
        PreferencesWindow::Actions actions;
        actions.quit = [this] { forward([](auto& s) { s.exit(); }); };
        actions.switchAutoStart = [this](bool on) {
            forward([on](auto& s) { s.switchAutoStart(on); });
        };
        actions.switchLogging = [this](bool on) {
            forward([on](auto& s) { s.switchLogging(on); });
        };
        actions.switchNotifications = [this](bool on) {
            forward([on](auto& s) { s.switchNotifications(on); });
        };
        // A core on another thread answers later; one on this thread (no questions set)
        // through its sink at once.
        actions.troubleshooting = [this](CoreAnswer<std::string> answer) {
            if (questions_ != nullptr) {
                questions_->askTroubleshootingText(std::move(answer));
                return;
            }
            const CommandSink* sink = sink_.load();
            answer(sink != nullptr ? sink->troubleshootingText() : std::string{});
        };
        actions.headsetPorts = [this](CoreAnswer<HeadsetPortsView> answer) {
            if (questions_ != nullptr) {
                questions_->askHeadsetPorts(std::move(answer));
                return;
            }
            const CommandSink* sink = sink_.load();
            answer(sink != nullptr ? sink->headsetPorts() : HeadsetPortsView{});
        };
        actions.chooseHeadsetPort = [this](const HeadsetPortChoice& choice,
                                           CoreAnswer<std::string> answer) {
            if (questions_ != nullptr) {
                questions_->askChooseHeadsetPort(choice, std::move(answer));
                return;
            }
            CommandSink* sink = sink_.load();
            answer(sink != nullptr ? sink->chooseHeadsetPort(choice) : std::string{});
        };
        actions.localized = [this](std::string_view key) {
            return resources_.localizedString(key);
        };
        preferences_ = std::make_unique<PreferencesWindow>(std::move(actions));
    }
    return *preferences_;
}

SignalWindow& QtFrontEnd::signalWindow() {
    if (!signal_) {
        signal_ = std::make_unique<SignalWindow>(
            [this](std::shared_ptr<ReadingObserver> observer) {
                forward([&](auto& s) { s.watchReadings(std::move(observer)); });
            },
            [this](std::string_view key) { return resources_.localizedString(key); });
    }
    return *signal_;
}

void QtFrontEnd::showPreferencesWindow() {
    preferencesWindow().present();
}

void QtFrontEnd::closePreferencesWindow() {
    // Does not create a window merely to hide it. Hiding keeps the window's page and switch states
    // for the next time it is presented.
    if (preferences_) {
        preferences_->hide();
    }
}

void QtFrontEnd::setAutoStartButtonState(bool on) {
    // May create the window, but does not show it, so the state is already right when the user
    // opens it.
    preferencesWindow().setAutoStartState(on);
}

void QtFrontEnd::setLoggingButtonState(bool on) {
    preferencesWindow().setLoggingState(on);
}

void QtFrontEnd::setNotificationsButtonState(bool on) {
    showNotifications_ = on;
    preferencesWindow().setNotificationsState(on);
}

void QtFrontEnd::setStatusImage(const std::string& imageName) {
    statusImage_ = imageName;
    const auto path = resources_.pathForImageResource(imageName);
    if (statusItem_) {
        statusItem_->setIcon(path ? QIcon(QString::fromStdString(path->string())) : QIcon());
    }
    if (busItem_) {
        if (path) {
            busItem_->setIcon(*path);
        }
        busItem_->setNeedsAttention(imageName == kFailedImage ||
                                    imageName + ".png" == kFailedImage);
    }
}

void QtFrontEnd::setReconnectItemHidden(bool hidden) {
    // The entry is null until initView has run; calls before that have no effect and are not
    // remembered.
    if (reconnectItem_ != nullptr) {
        reconnectItem_->setVisible(!hidden);
    }
}

void QtFrontEnd::setClientCountTitle(const std::string& title) {
    if (clientCountItem_ != nullptr) {
        clientCountItem_->setText(menuText(title));
    }
    clientCountLine_ = title;
    updateToolTip();
}

QString QtFrontEnd::toolTip() const {
    QString tip = QString::fromStdString(clientCountLine_);
    if (!headsetStateLine_.empty()) {
        tip += QLatin1Char('\n') + QString::fromStdString(headsetStateLine_);
    }
    return tip;
}

void QtFrontEnd::updateToolTip() {
    if (statusItem_) {
        statusItem_->setToolTip(toolTip());
    }
    if (busItem_) {
        // A panel shows the title over the text: the same two lines.
        busItem_->setToolTip(QString::fromStdString(clientCountLine_),
                             QString::fromStdString(headsetStateLine_));
    }
}

void QtFrontEnd::setHeadsetStateLine(const std::string& line) {
    if (headsetStateItem_ != nullptr) {
        headsetStateItem_->setText(menuText(line));
        headsetStateItem_->setVisible(!line.empty());
    }
    headsetStateLine_ = line;
    updateToolTip();
}

bool QtFrontEnd::registerNotificationDelegate() {
    // The service asks nothing of its clients: being there is all registration needs.
    return notifications_ && notifications_->isServiceAvailable();
}

bool QtFrontEnd::notificationServiceTakesPosts() const {
    return notifications_ && notifications_->takesPosts();
}

void QtFrontEnd::setNotificationServiceChanged(std::function<void()> changed) {
    if (notifications_) {
        notifications_->setServiceChangedHandler(std::move(changed));
    }
}

void QtFrontEnd::withdrawNotification(const std::string& identifier) {
    if (notifications_) {
        notifications_->withdraw(identifier);
    }
}

void QtFrontEnd::notificationAction(const std::string& action) {
    vantrel::log("Notification action chosen: " + action);
    if (action == kReconnectAction) {
        forward([](auto& s) { s.reconnectClick(); });
    } else if (action == kTroubleshootingAction) {
        preferencesWindow().showPage(PreferencesWindow::Page::Troubleshooting);
        preferencesWindow().present();
    }
}

void QtFrontEnd::logNotification(const Notification& notification, bool shown) {
    const std::string line = "Notification: " + notification.title +
                             (notification.description.empty() ? "" : ": ") +
                             notification.description;
    vantrel::log(shown ? line : line + " (not shown: notifications are switched off)");
}

bool QtFrontEnd::postNotification(const Notification& notification) {
    logNotification(notification, showNotifications_);
    return presentNotification(notification);
}

bool QtFrontEnd::presentNotification(const Notification& notification) {
    // Nothing goes on screen with the switch off, so nothing is counted against the rate
    // limit either.
    return showNotifications_ && notifications_ && notifications_->post(notification);
}

void QtFrontEnd::setListeningPort(std::uint16_t port) {
    preferencesWindow().setListeningPort(port);
}

void QtFrontEnd::logAlert(const Alert& alert) {
    vantrel::log("Alert: " + alert.messageText +
                 (alert.informativeText.empty() ? "" : ": " + alert.informativeText));
}

void QtFrontEnd::showAlert(Alert alert) {
    logAlert(alert);
    presentAlert(std::move(alert));
}

void QtFrontEnd::presentAlert(Alert alert) {
    if (!alert.group.empty()) {
        for (const auto& open : alerts_) {
            if (open->property(kAlertGroupProperty).toString().toStdString() == alert.group) {
                open->raise();
                open->activateWindow();
                return;
            }
        }
    }
    const QString title =
        QString::fromStdString(setup_.appName.empty() ? "Vantrel Relay" : setup_.appName);
    auto box = std::make_unique<QMessageBox>(
        alert.kind == Alert::Kind::Warning ? QMessageBox::Warning : QMessageBox::Information, title,
        QString::fromStdString(alert.messageText));
    box->setInformativeText(QString::fromStdString(alert.informativeText));
    box->setProperty(kAlertGroupProperty, QString::fromStdString(alert.group));
    QAbstractButton* accept = nullptr;
    if (alert.acceptTitle.empty()) {
        box->setStandardButtons(QMessageBox::Ok);
    } else {
        accept = box->addButton(QString::fromStdString(alert.acceptTitle), QMessageBox::AcceptRole);
        QPushButton* reject =
            box->addButton(QString::fromStdString(alert.rejectTitle), QMessageBox::RejectRole);
        box->setDefaultButton(qobject_cast<QPushButton*>(accept));
        box->setEscapeButton(reject);
    }
    // A message box is as wide as its texts: a short text would cut the window's title.
    if (auto* grid = qobject_cast<QGridLayout*>(box->layout())) {
        const int titleWidth =
            QFontMetrics(QApplication::font("QMdiSubWindowTitleBar")).horizontalAdvance(title);
        grid->addItem(new QSpacerItem(titleWidth + kTitleBarAllowance, 0, QSizePolicy::Minimum,
                                      QSizePolicy::Fixed),
                      grid->rowCount(), 0, 1, grid->columnCount());
    }
    // Shown beside the rest, never in a loop of its own that would hold up the main queue.
    box->setWindowModality(Qt::NonModal);
    QMessageBox* shown = box.get();
    connect(shown, &QMessageBox::finished, this,
            [this, shown, accept, onDismiss = std::move(alert.onDismiss),
             onAccept = std::move(alert.onAccept)](int) {
                const bool accepted = accept != nullptr && shown->clickedButton() == accept;
                for (auto it = alerts_.begin(); it != alerts_.end(); ++it) {
                    if (it->get() == shown) {
                        it->release()->deleteLater(); // not inside its own signal
                        alerts_.erase(it);
                        break;
                    }
                }
                if (accepted && onAccept) {
                    vantrel::mainQueue().post(onAccept);
                }
                if (onDismiss) {
                    vantrel::mainQueue().post(onDismiss);
                }
            });
    alerts_.push_back(std::move(box));
    shown->show();
}

// The pointers are borrowed: a box is deleted soon after it is dismissed, so callers should not
// keep them across turns of the event loop.
std::list<QMessageBox*> QtFrontEnd::openAlerts() const {
    std::list<QMessageBox*> open;
    for (const auto& alert : alerts_) {
        open.push_back(alert.get());
    }
    return open;
}

} // namespace relay
