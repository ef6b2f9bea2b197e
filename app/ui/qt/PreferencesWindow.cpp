#include "ui/qt/PreferencesWindow.h"

#include <QActionGroup>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QStackedWidget>
#include <QStringList>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>

namespace relay {

// Child widgets and actions are owned by the window through Qt's parent links.
PreferencesWindow::PreferencesWindow(Actions actions)
    : actions_(std::move(actions)), pages_(new QStackedWidget(this)) {
    setWindowTitle(localized("preferencesTitle"));

    auto* toolbar = addToolBar(QStringLiteral("pages"));
    toolbar->setMovable(false);
    toolbar->setToolButtonStyle(Qt::ToolButtonTextOnly);
    auto* group = new QActionGroup(this);
    const auto addPage = [&](const QString& title, Page page) {
        QAction* action = toolbar->addAction(title);
        action->setCheckable(true);
        // A tool button shows its text without the mnemonic: the action carries it.
        action->setShortcut(QKeySequence::mnemonic(title));
        group->addAction(action);
        toolbar->widgetForAction(action)->setFocusPolicy(Qt::TabFocus);
        connect(action, &QAction::triggered, this, [this, page] { showPage(page); });
        return action;
    };
    generalAction_ = addPage(localized("generalPage"), Page::General);
    aboutAction_ = addPage(localized("aboutPage"), Page::About);
    troubleshootingAction_ = addPage(localized("troubleshootingPage"), Page::Troubleshooting);
    headsetAction_ = addPage(localized("headsetPage"), Page::Headset);

    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    layout->addWidget(pages_);
    quitButton_ = new QPushButton(localized("exit"), central);
    noTrayNote_ = new QLabel(localized("noTrayNote"), central);
    noTrayNote_->setWordWrap(true);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(noTrayNote_, 1);
    buttons->addWidget(quitButton_);
    layout->addLayout(buttons);
    quitButton_->hide();
    noTrayNote_->hide();
    setCentralWidget(central);

    auto* general = new QWidget(pages_);
    auto* generalLayout = new QVBoxLayout(general);
    autoStartButton_ = new QCheckBox(localized("autoStartSwitch"), general);
    loggingButton_ = new QCheckBox(localized("loggingSwitch"), general);
    generalLayout->addWidget(autoStartButton_);
    generalLayout->addWidget(loggingButton_);
    auto* loggingHint = new QLabel(localized("loggingHint"), general);
    loggingHint->setWordWrap(true);
    generalLayout->addWidget(loggingHint);
    notificationsButton_ = new QCheckBox(localized("notificationsSwitch"), general);
    notificationsButton_->setChecked(true);
    generalLayout->addWidget(notificationsButton_);
    generalLayout->addStretch();
    pages_->addWidget(general);
    // clicked is the user's doing only; showing a stored state must not write it back.
    connect(autoStartButton_, &QCheckBox::clicked, this, [this](bool on) {
        if (actions_.switchAutoStart) {
            actions_.switchAutoStart(on);
        }
    });
    connect(loggingButton_, &QCheckBox::clicked, this, [this](bool on) {
        if (actions_.switchLogging) {
            actions_.switchLogging(on);
        }
    });
    connect(notificationsButton_, &QCheckBox::clicked, this, [this](bool on) {
        if (actions_.switchNotifications) {
            actions_.switchNotifications(on);
        }
    });

    auto* about = new QWidget(pages_);
    auto* aboutLayout = new QVBoxLayout(about);
    nameLabel_ = new QLabel(about);
    QFont nameFont = nameLabel_->font();
    nameFont.setBold(true);
    nameFont.setPointSizeF(nameFont.pointSizeF() * 1.3);
    nameLabel_->setFont(nameFont);
    versionLabel_ = new QLabel(about);
    auto* description = new QLabel(localized("aboutDescription"), about);
    description->setWordWrap(true);
    portLabel_ = new QLabel(about);
    portLabel_->setVisible(false);
    auto* licence = new QLabel(localized("aboutLicence"), about);
    licence->setWordWrap(true);
    websiteLabel_ = new QLabel(about);
    websiteLabel_->setVisible(false);
    // Links are followed with the mouse or, once Tab reaches them, with Enter.
    websiteLabel_->setTextInteractionFlags(Qt::TextBrowserInteraction);
    websiteLabel_->setOpenExternalLinks(true);
    auto* manual = new QLabel(localized("aboutManual"), about);
    manual->setWordWrap(true);
    manual->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    aboutLayout->addWidget(nameLabel_);
    aboutLayout->addWidget(versionLabel_);
    aboutLayout->addWidget(description);
    aboutLayout->addWidget(portLabel_);
    aboutLayout->addWidget(websiteLabel_);
    aboutLayout->addWidget(manual);
    aboutLayout->addWidget(licence);
    aboutLayout->addStretch();
    pages_->addWidget(about);

    auto* trouble = new QWidget(pages_);
    auto* troubleLayout = new QVBoxLayout(trouble);
    report_ = new QPlainTextEdit(trouble);
    report_->setReadOnly(true);
    // Read-only, it takes no Tab of its own: Tab goes on to the buttons.
    report_->setTabChangesFocus(true);
    report_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    // The advice lines are long: cut at the window's edge they would lose their end.
    report_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    troubleLayout->addWidget(report_);
    auto* troubleButtons = new QHBoxLayout;
    auto* refresh = new QPushButton(localized("refresh"), trouble);
    copyButton_ = new QPushButton(localized("copyToClipboard"), trouble);
    troubleButtons->addWidget(refresh);
    troubleButtons->addStretch();
    troubleButtons->addWidget(copyButton_);
    troubleLayout->addLayout(troubleButtons);
    pages_->addWidget(trouble);

    // Read-only: the port is chosen in relay.conf or on the command line.
    auto* headset = new QWidget(pages_);
    auto* headsetLayout = new QVBoxLayout(headset);
    portInUseLabel_ = new QLabel(headset);
    portChoiceLabel_ = new QLabel(headset);
    portInUseLabel_->setWordWrap(true);
    portChoiceLabel_->setWordWrap(true);
    portInUseLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    portChoiceLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* devicesTitle = new QLabel(localized("headsetDevicesTitle"), headset);
    devicesTitle->setWordWrap(true);
    portList_ = new QPlainTextEdit(headset);
    portList_->setReadOnly(true);
    portList_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    portList_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    portList_->setTabChangesFocus(true);
    auto* howToChoose = new QLabel(localized("headsetHowToChoose"), headset);
    howToChoose->setWordWrap(true);
    headsetLayout->addWidget(portInUseLabel_);
    headsetLayout->addWidget(portChoiceLabel_);
    headsetLayout->addWidget(devicesTitle);
    headsetLayout->addWidget(portList_);
    headsetLayout->addWidget(howToChoose);
    pages_->addWidget(headset);
    connect(refresh, &QPushButton::clicked, this, [this] { refreshTroubleshooting(); });
    // What the page tells (the headset's failure, the clients) changes while it is read.
    troubleRefresh_ = new QTimer(this);
    troubleRefresh_->setInterval(kTroubleshootingRefresh);
    connect(troubleRefresh_, &QTimer::timeout, this, [this] {
        if (isVisible() && currentPage() == Page::Troubleshooting) {
            refreshTroubleshooting();
        } else if (isVisible() && currentPage() == Page::Headset) {
            refreshHeadset();
        } else {
            troubleRefresh_->stop();
        }
    });
    connect(copyButton_, &QPushButton::clicked, this, [this] {
        refreshTroubleshooting();
        QApplication::clipboard()->setText(report_->toPlainText());
    });
    connect(quitButton_, &QPushButton::clicked, this, [this] {
        if (actions_.quit) {
            actions_.quit();
        }
    });

    const auto addKeys = [this](std::initializer_list<QKeySequence> keys, auto act) {
        for (const QKeySequence& key : keys) {
            auto* shortcut = new QShortcut(key, this);
            // Ctrl+Tab is otherwise taken by the focused widget (the report moves focus on).
            shortcut->setContext(Qt::WindowShortcut);
            connect(shortcut, &QShortcut::activated, this, act);
        }
    };
    addKeys({QKeySequence(Qt::CTRL | Qt::Key_Tab), QKeySequence(Qt::CTRL | Qt::Key_PageDown)},
            [this] { stepPage(1); });
    addKeys({QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Backtab),
             QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Tab),
             QKeySequence(Qt::CTRL | Qt::Key_PageUp)},
            [this] { stepPage(-1); });
    addKeys({QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)},
            [this] { close(); });

    resize(560, 380);
    showPage(Page::General);
}

PreferencesWindow::~PreferencesWindow() = default;

QString PreferencesWindow::localized(std::string_view key) const {
    return QString::fromStdString(actions_.localized ? actions_.localized(key) : std::string{});
}

void PreferencesWindow::setNameAndVersion(const std::string& name, const std::string& version) {
    nameLabel_->setText(QString::fromStdString(name));
    versionLabel_->setText(localized("aboutVersion").arg(QString::fromStdString(version)));
}

void PreferencesWindow::setWebsite(const std::string& url) {
    const QString address = QString::fromStdString(url).toHtmlEscaped();
    websiteLabel_->setText(
        localized("aboutWebsite").arg(QStringLiteral("<a href=\"%1\">%1</a>").arg(address)));
    websiteLabel_->setVisible(!url.empty());
}

void PreferencesWindow::setListeningPort(std::uint16_t port) {
    portLabel_->setHidden(port == 0);
    portLabel_->setText(port == 0 ? QString() : localized("aboutPort").arg(port));
}

QString PreferencesWindow::aboutText() const {
    QStringList lines;
    for (const QLabel* label :
         pages_->widget(static_cast<int>(Page::About))->findChildren<QLabel*>()) {
        if (!label->isHidden()) {
            lines << label->text();
        }
    }
    return lines.join('\n');
}

void PreferencesWindow::setAutoStartState(bool on) {
    autoStartButton_->setChecked(on);
}

void PreferencesWindow::setLoggingState(bool on) {
    loggingButton_->setChecked(on);
}

void PreferencesWindow::setNotificationsState(bool on) {
    notificationsButton_->setChecked(on);
}

void PreferencesWindow::stepPage(int step) {
    constexpr int kPages = 4;
    showPage(static_cast<Page>((static_cast<int>(currentPage()) + step + kPages) % kPages));
}

void PreferencesWindow::setQuitOffered(bool offered) {
    quitButton_->setVisible(offered);
    noTrayNote_->setVisible(offered);
}

void PreferencesWindow::present() {
    if (currentPage() == Page::Troubleshooting) {
        refreshTroubleshooting();
        troubleRefresh_->start();
    }
    // Asked for by another start, a minimised window must come up too.
    setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

void PreferencesWindow::showPage(Page page) {
    pages_->setCurrentIndex(static_cast<int>(page));
    pageAction(page)->setChecked(true);
    if (page == Page::Troubleshooting) {
        refreshTroubleshooting();
        troubleRefresh_->start();
    } else if (page == Page::Headset) {
        // A headset plugged in or a port opened while the page is read shows up.
        refreshHeadset();
        troubleRefresh_->start();
    } else {
        troubleRefresh_->stop();
    }
}

void PreferencesWindow::refreshHeadset() {
    const HeadsetPortsView view =
        actions_.headsetPorts ? actions_.headsetPorts() : HeadsetPortsView{};
    portInUseLabel_->setText(
        view.portInUse.empty()
            ? localized("headsetNoPortInUse")
            : localized("headsetPortInUse").arg(QString::fromStdString(view.portInUse)));
    portChoiceLabel_->setText(localized("headsetChoice").arg(QString::fromStdString(view.choice)));
    QStringList lines;
    for (const auto& line : view.ports) {
        lines << QString::fromStdString(line);
    }
    const QString text = lines.isEmpty() ? localized("headsetNoDevices") : lines.join('\n');
    if (text != portList_->toPlainText()) {
        portList_->setPlainText(text);
    }
}

QString PreferencesWindow::headsetText() const {
    return portInUseLabel_->text() + '\n' + portChoiceLabel_->text() + '\n' +
           portList_->toPlainText();
}

PreferencesWindow::Page PreferencesWindow::currentPage() const {
    return static_cast<Page>(pages_->currentIndex());
}

QAction* PreferencesWindow::pageAction(Page page) const {
    switch (page) {
    case Page::General:
        return generalAction_;
    case Page::About:
        return aboutAction_;
    case Page::Troubleshooting:
        return troubleshootingAction_;
    case Page::Headset:
        return headsetAction_;
    }
    return generalAction_;
}

QString PreferencesWindow::troubleshootingText() const {
    return report_->toPlainText();
}

void PreferencesWindow::refreshTroubleshooting() {
    const QString text = QString::fromStdString(
        actions_.troubleshooting ? actions_.troubleshooting() : std::string{});
    // Setting the same text again would drop the reader's selection and scroll position.
    if (text != report_->toPlainText()) {
        report_->setPlainText(text);
    }
}

} // namespace relay
