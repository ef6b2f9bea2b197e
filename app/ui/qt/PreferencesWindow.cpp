/*
 * Builds the preferences window with its four pages and keeps what they show up to date. The
 * user's changes leave through the functions in actions_, and the state to show comes in through
 * the setters, which do not trigger those functions. The Troubleshooting and Headset pages ask for
 * their content through ask, which allows one open question per page and may get its answer later.
 * showPage is the way to every page change: it asks at once and starts the timer that repeats the
 * question while such a page is in view.
 */
#include "ui/qt/PreferencesWindow.h"

#include <QActionGroup>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>
#include <QStackedWidget>
#include <QStringList>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>

#include <algorithm>

namespace relay {
namespace {

// A label wraps only where a line may break: a long path would run past the window's edge
// and be cut. A zero-width space after each slash lets it break there, and a word joiner
// after each hyphen keeps an option such as --headset whole.
constexpr QChar kBreak(0x200B);
constexpr QChar kJoin(0x2060);

// Neither replacement adds a slash or a hyphen, so their order does not matter. "a/b-c" grows from
// 5 to 7 characters: one invisible character after the slash and one after the hyphen.
QString breakable(QString text) {
    return text.replace('/', QStringLiteral("/") + kBreak)
        .replace('-', QStringLiteral("-") + kJoin);
}

// Undoes breakable for text that is read back: with the invisible characters left in, a path from
// a label would not compare equal to the real one. It removes them wherever they stand, also where
// the text had them before.
QString unbroken(QString text) {
    return text.remove(kBreak).remove(kJoin);
}

} // namespace

// Child widgets and actions are owned by the window through Qt's parent links.
PreferencesWindow::PreferencesWindow(Actions actions)
    : actions_(std::move(actions)), pages_(new QStackedWidget(this)) {
    // localized() reads actions_, which the initializer list has filled by now. The fixed texts
    // are looked up once, while the window is built.
    setWindowTitle(localized("preferencesTitle"));

    auto* toolbar = addToolBar(QStringLiteral("pages"));
    toolbar->setMovable(false);
    toolbar->setToolButtonStyle(Qt::ToolButtonTextOnly);
    auto* group = new QActionGroup(this);
    // Makes one toolbar entry of the exclusive group, so checking one page's action unchecks the
    // others. The shortcut is taken from the ampersand in the title: "&General" gives Alt+G, and a
    // title without one gets no shortcut.
    const auto addPage = [&](const QString& title, Page page) {
        QAction* action = toolbar->addAction(title);
        action->setCheckable(true);
        // A tool button shows its text without the mnemonic: the action carries it.
        action->setShortcut(QKeySequence::mnemonic(title));
        group->addAction(action);
        // Toolbar buttons normally take no keyboard focus. TabFocus lets Tab reach them, while a
        // click still leaves the focus where it was.
        toolbar->widgetForAction(action)->setFocusPolicy(Qt::TabFocus);
        // triggered comes from the user's click or shortcut and not from setChecked, so showPage
        // can check the action without being called again.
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
    // Both stay hidden until setQuitOffered(true).
    quitButton_->hide();
    noTrayNote_->hide();
    setCentralWidget(central);

    // The pages are added in the order General, About, Troubleshooting, Headset. showPage uses the
    // Page value as the index in the stack and currentPage casts the index back, so this order
    // must match the values of Page; a page added out of place would open under another's name.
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
    // Shown as on until setNotificationsState says otherwise.
    notificationsButton_->setChecked(true);
    generalLayout->addWidget(notificationsButton_);
    generalLayout->addStretch();
    pages_->addWidget(general);
    // clicked is the user's doing only; showing a stored state must not write it back.
    connect(autoStartButton_, &QCheckBox::clicked, this, [this](bool on) {
        // An action may be left unset, and calling an empty std::function throws; hence the test
        // here and in the handlers below.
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
    // Relative to the user's own font size: 10 points become 13.
    nameFont.setPointSizeF(nameFont.pointSizeF() * 1.3);
    nameLabel_->setFont(nameFont);
    versionLabel_ = new QLabel(about);
    auto* description = new QLabel(localized("aboutDescription"), about);
    description->setWordWrap(true);
    portLabel_ = new QLabel(about);
    // Hidden until setListeningPort brings a port other than 0; aboutText leaves hidden labels
    // out.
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

    auto* headset = new QWidget(pages_);
    auto* headsetLayout = new QVBoxLayout(headset);
    portInUseLabel_ = new QLabel(headset);
    portChoiceLabel_ = new QLabel(headset);
    commandLineNote_ = new QLabel(headset);
    choiceResult_ = new QLabel(headset);
    for (QLabel* label : {portInUseLabel_, portChoiceLabel_, commandLineNote_, choiceResult_}) {
        label->setWordWrap(true);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    }
    commandLineNote_->hide();
    choiceResult_->hide();
    auto* choiceTitle = new QLabel(localized("headsetChooseLabel"), headset);
    choiceTitle->setWordWrap(true);
    choiceList_ = new QListWidget(headset);
    choiceList_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    choiceList_->setWordWrap(true);
    // A mnemonic in the title moves the focus to the list, since a label cannot take it for
    // itself.
    choiceTitle->setBuddy(choiceList_);
    // The list scrolls: the lines around it, which wrap, get the height they need first.
    choiceList_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Ignored);
    // The Ignored policy makes the layout disregard the list's preferred height, so this minimum
    // is what keeps it usable in a small window: with a line height of 16 pixels it gets at least
    // 80.
    choiceList_->setMinimumHeight(choiceList_->fontMetrics().height() * 5);
    auto* howToChoose = new QLabel(breakable(localized("headsetHowToChoose")), headset);
    howToChoose->setWordWrap(true);
    headsetLayout->addWidget(portInUseLabel_);
    headsetLayout->addWidget(portChoiceLabel_);
    headsetLayout->addWidget(commandLineNote_);
    headsetLayout->addWidget(choiceTitle);
    headsetLayout->addWidget(choiceList_, 1);
    headsetLayout->addWidget(choiceResult_);
    headsetLayout->addWidget(howToChoose);
    pages_->addWidget(headset);
    // A click chooses; from the keyboard, the arrows move and Enter or Space chooses, so
    // going through the list never switches the headset on its way.
    connect(choiceList_, &QListWidget::itemClicked, this,
            [this](QListWidgetItem* item) { chooseHeadsetRow(choiceList_->row(item)); });
    // Return is the key of the main block and Enter that of the keypad; Qt tells them apart, so
    // both are listed.
    for (const auto key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter}) {
        auto* shortcut = new QShortcut(QKeySequence(key), choiceList_);
        // Active only while the list itself has the focus, so Space and Enter keep their usual
        // meaning on the buttons and checkboxes.
        shortcut->setContext(Qt::WidgetShortcut);
        connect(shortcut, &QShortcut::activated, this,
                [this] { chooseHeadsetRow(choiceList_->currentRow()); });
    }
    connect(refresh, &QPushButton::clicked, this, [this] { refreshTroubleshooting(); });
    // What the page tells (the headset's failure, the clients) changes while it is read.
    troubleRefresh_ = new QTimer(this);
    troubleRefresh_->setInterval(kTroubleshootingRefresh);
    connect(troubleRefresh_, &QTimer::timeout, this, [this] {
        // A tick that finds the window hidden, or one of the other two pages in front, stops the
        // timer, so the core is not asked for text that nobody sees. showPage starts it again.
        if (isVisible() && currentPage() == Page::Troubleshooting) {
            refreshTroubleshooting();
        } else if (isVisible() && currentPage() == Page::Headset) {
            refreshHeadset();
        } else {
            troubleRefresh_->stop();
        }
    });
    // What is copied is the report as it is at the click, so it waits for a fresh answer.
    connect(copyButton_, &QPushButton::clicked, this, [this] {
        // Set before the question is asked: without a troubleshooting action,
        // refreshTroubleshooting shows its empty answer before it returns, and a flag set
        // afterwards would miss it.
        copyWanted_ = true;
        refreshTroubleshooting();
    });
    connect(quitButton_, &QPushButton::clicked, this, [this] {
        if (actions_.quit) {
            actions_.quit();
        }
    });

    // Gives several keys the same effect; each shortcut holds its own copy of `act`.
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
    // With Shift held, the Tab key usually arrives as Backtab, but not everywhere, so both forms
    // are registered.
    addKeys({QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Backtab),
             QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Tab),
             QKeySequence(Qt::CTRL | Qt::Key_PageUp)},
            [this] { stepPage(-1); });
    // Unlike a dialog, a main window does not close on Escape by itself.
    addKeys({QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)},
            [this] { close(); });

    resize(560, 380);
    // Comes last because showPage uses the page stack, the page actions and the timer, which must
    // all exist by then.
    showPage(Page::General);
}

PreferencesWindow::~PreferencesWindow() = default;

// Without a lookup function every text is empty; the window still works, but shows no words.
QString PreferencesWindow::localized(std::string_view key) const {
    return QString::fromStdString(actions_.localized ? actions_.localized(key) : std::string{});
}

void PreferencesWindow::setNameAndVersion(const std::string& name, const std::string& version) {
    nameLabel_->setText(QString::fromStdString(name));
    versionLabel_->setText(localized("aboutVersion").arg(QString::fromStdString(version)));
}

void PreferencesWindow::setWebsite(const std::string& url) {
    // The address goes into rich text, where an ampersand or a quote would be read as markup;
    // escaping keeps it literal. The single arg(address) fills both places marked %1, the link's
    // target and its visible text.
    const QString address = QString::fromStdString(url).toHtmlEscaped();
    websiteLabel_->setText(
        localized("aboutWebsite").arg(QStringLiteral("<a href=\"%1\">%1</a>").arg(address)));
    websiteLabel_->setVisible(!url.empty());
}

void PreferencesWindow::setListeningPort(std::uint16_t port) {
    // Port 0 stands for no port: the line is hidden and emptied, so an earlier number does not
    // linger.
    portLabel_->setHidden(port == 0);
    portLabel_->setText(port == 0 ? QString() : localized("aboutPort").arg(port));
}

QString PreferencesWindow::aboutText() const {
    QStringList lines;
    for (const QLabel* label :
         pages_->widget(static_cast<int>(Page::About))->findChildren<QLabel*>()) {
        // isHidden and not isVisible: a label on a page that is not in front, or in a window not
        // yet shown, is not visible though nobody hid it, and its text belongs in the result. The
        // lines follow the order in which the labels were made, not the layout's.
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

// Steps round the ends. Adding kPages keeps the left side of % from going negative, since in C++
// -1 % 4 is -1: from page 0 a step of -1 gives (0 - 1 + 4) % 4 = 3, and from page 3 a step of 1
// gives 8 % 4 = 0. kPages must equal the number of pages in the stack, and a step must not be
// below -kPages.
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
    // Clearing only the minimised bit leaves a maximised window maximised. raise and
    // activateWindow then bring the shown window to the front and ask for the focus.
    show();
    raise();
    activateWindow();
}

void PreferencesWindow::showPage(Page page) {
    pages_->setCurrentIndex(static_cast<int>(page));
    // Needed when the page was changed by a key or by the constructor, where no toolbar button was
    // pressed; without it the toolbar would still mark the old page.
    pageAction(page)->setChecked(true);
    if (page == Page::Troubleshooting) {
        // Asked at once, so that the page does not wait a whole interval for its first text;
        // start() also begins a fresh interval if the timer was already running.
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

namespace {

// The page's text of what `rule` names.
QString ruleText(const HeadsetPortsView& view, const std::function<QString(const char*)>& text) {
    const QString subject = QString::fromStdString(view.subject);
    switch (view.rule) {
    case HeadsetPortsView::Rule::Pinned:
        return text("headsetRulePinned").arg(subject);
    case HeadsetPortsView::Rule::Named:
        // A Named subject may hold several lines, which are joined to fit the sentence: "a" and
        // "b" on two lines become "a; b".
        return text("headsetRuleNamed").arg(QString(subject).replace('\n', QStringLiteral("; ")));
    case HeadsetPortsView::Rule::Any:
        break;
    }
    // Stands after the switch, so that a value outside the enumeration also gets a text.
    return text("headsetRuleAny").arg(subject);
}

} // namespace

// Puts one question to the core and hands the answer to `show`. While an answer is awaited,
// further calls are only noted: three calls made meanwhile lead to one more question, not three,
// so a slow core does not collect a backlog from the timer. `question` and `action` are kept by
// reference until the answer comes, so both must be members of this window and not locals of the
// caller.
template <class Value>
void PreferencesWindow::ask(Question& question,
                            const std::function<void(CoreAnswer<Value>)>& action,
                            void (PreferencesWindow::*show)(const Value&)) {
    // With nobody to ask, the page shows an empty answer at once, before this returns.
    if (!action) {
        (this->*show)(Value{});
        return;
    }
    if (question.inFlight) {
        question.again = true;
        return;
    }
    // Must be set before the call: an action that answers at once clears the flag from inside it,
    // and setting it afterwards would block every later question.
    question.inFlight = true;
    // The answer may come after the window has gone; what it refers to is the window's own.
    action([self = QPointer<PreferencesWindow>(this), &question, &action, show](Value value) {
        // Once the window has gone, `question` and `action` dangle, so this test comes before any
        // use of them.
        if (!self) {
            return;
        }
        question.inFlight = false;
        (self.data()->*show)(value);
        // Cleared only after `show` has run, because showTroubleshooting reads `again` to learn
        // whether a newer answer is still to come.
        if (question.again) {
            question.again = false;
            self->ask(question, action, show);
        }
    });
}

void PreferencesWindow::refreshHeadset() {
    ask(headsetQuestion_, actions_.headsetPorts, &PreferencesWindow::showHeadset);
}

// Fills the Headset page from one answer. `rows`, `choices` and `enabled` run in parallel, one
// entry for each list row, so whatever adds a row must add to all three; chooseHeadsetRow later
// finds the choice by the row's number.
void PreferencesWindow::showHeadset(const HeadsetPortsView& view) {
    const auto text = [this](const char* key) { return localized(key); };
    portInUseLabel_->setText(
        breakable(view.portInUse.empty()
                      ? localized("headsetNoPortInUse")
                      : localized("headsetPortInUse").arg(QString::fromStdString(view.portInUse))));
    const QString rule = ruleText(view, text);
    // The command line is named first, then the place where the setting is stored; with neither,
    // the rule stands alone.
    const QString where =
        !view.commandLine.empty() ? localized("headsetSetOnCommandLine")
                                        .arg(rule, QString::fromStdString(view.commandLine))
        : !view.origin.empty()
            ? localized("headsetSetIn").arg(rule, QString::fromStdString(view.origin))
            : rule;
    portChoiceLabel_->setText(breakable(localized("headsetChoice").arg(where)));
    commandLineNote_->setVisible(!view.commandLine.empty());
    commandLineNote_->setText(breakable(
        localized("headsetCommandLineWins").arg(QString::fromStdString(view.commandLine))));

    // Row 0 is the automatic choice, a default HeadsetPortChoice, and it is there whatever ports
    // are found.
    std::vector<HeadsetPortChoice> choices{HeadsetPortChoice{}};
    QStringList rows{localized("headsetAutomatic")};
    std::vector<bool> enabled{true};
    for (const auto& port : view.ports) {
        using Role = HeadsetPortsView::Role;
        QString mark;
        switch (port.role) {
        case Role::Connects:
            mark = localized("headsetRoleConnects");
            break;
        case Role::Pinned:
            mark = localized("headsetRolePinned");
            break;
        case Role::PinnedElsewhere:
            mark =
                localized("headsetRolePinnedElsewhere").arg(QString::fromStdString(view.subject));
            break;
        case Role::NeverConnected:
            mark = localized("headsetRoleNeverConnected");
            break;
        case Role::None:
            mark = localized("headsetRoleDevice").arg(QString::fromStdString(port.choice.name));
            break;
        }
        const QString name = QString::fromStdString(port.node.empty() ? port.path : port.node);
        // A row has two lines: the node and the path, then the mark indented below. Without a node
        // the path stands alone and is not repeated.
        rows << (port.node.empty() ? name : name + "  " + QString::fromStdString(port.path)) +
                    "\n    " + mark;
        choices.push_back(port.choice);
        // A pin to a model the relay never connects would leave it with nothing to open.
        enabled.push_back(port.role != Role::NeverConnected);
    }
    if (!view.unreadable.empty()) {
        rows
            << localized("headsetDirectoryUnreadable").arg(QString::fromStdString(view.unreadable));
        // A row that only informs still needs an entry here to keep the numbering; disabled, it
        // cannot be chosen. When the directory could not be read, that is said in place of there
        // being no devices.
        choices.push_back(HeadsetPortChoice{});
        enabled.push_back(false);
    } else if (view.ports.empty()) {
        rows << localized("headsetNoDevices");
        choices.push_back(HeadsetPortChoice{});
        enabled.push_back(false);
    }
    // Rebuilt only when something changed: the reader's place in the list stays.
    QStringList shown;
    for (int i = 0; i < choiceList_->count(); ++i) {
        shown << choiceList_->item(i)->text();
    }
    if (shown != rows || choices != choices_) {
        // Read before clear(), which loses the current row. The clamp covers a list that has
        // shrunk and one filled for the first time: row 5 of a list now 3 long becomes 2, and -1,
        // for no row, becomes 0. The upper bound is at least 0 because of the automatic row.
        const int current = choiceList_->currentRow();
        choiceList_->clear();
        for (std::size_t i = 0; i < choices.size(); ++i) {
            auto* item = new QListWidgetItem(rows[static_cast<int>(i)], choiceList_);
            // The mark shows the choice in force; only choosing a row moves it.
            item->setFlags(enabled[i] ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::ItemFlags{});
        }
        // Replaced only together with the rows, so that a row's number and its choice keep
        // matching.
        choices_ = std::move(choices);
        choiceList_->setCurrentRow(std::clamp(current, 0, choiceList_->count() - 1));
    }
    // Runs for every answer and not just after a rebuild, since the choice in force can change
    // while the rows stay the same.
    for (int i = 0; i < choiceList_->count(); ++i) {
        // The informing rows carry the same default choice as the automatic row; the test for an
        // enabled row keeps a second mark off them.
        const bool chosen = view.chosen && choices_[static_cast<std::size_t>(i)] == *view.chosen &&
                            (choiceList_->item(i)->flags() & Qt::ItemIsEnabled);
        choiceList_->item(i)->setData(Qt::CheckStateRole, chosen ? Qt::Checked : Qt::Unchecked);
    }
    // A port given on the command line wins over the stored choice, so choosing here is off while
    // there is one.
    choiceList_->setEnabled(view.commandLine.empty());
}

// Serves both the mouse and the keys. The row may be -1 when the list has no current one, and a
// shortcut can name a row that is disabled, so both are tested before choices_ is indexed.
void PreferencesWindow::chooseHeadsetRow(int row) {
    if (row < 0 || row >= choiceList_->count() || !choiceList_->isEnabled() ||
        !(choiceList_->item(row)->flags() & Qt::ItemIsEnabled)) {
        return;
    }
    // A copy, because the result may come after a refresh has replaced choices_.
    const HeadsetPortChoice choice = choices_[static_cast<std::size_t>(row)];
    if (choiceList_->item(row)->data(Qt::CheckStateRole) == Qt::Checked) {
        return; // in force already: nothing to store, no port to reopen
    }
    if (!actions_.chooseHeadsetPort) {
        showChoiceResult(choice, {});
        return;
    }
    // The result may come after the window has gone; the QPointer is null then and nothing is
    // shown.
    actions_.chooseHeadsetPort(
        choice, [self = QPointer<PreferencesWindow>(this), choice](const std::string& error) {
            if (self) {
                self->showChoiceResult(choice, error);
            }
        });
}

void PreferencesWindow::showChoiceResult(const HeadsetPortChoice& choice,
                                         const std::string& error) {
    // A non-empty error comes before everything else; only without one does the text depend on the
    // kind of choice.
    choiceResult_->setText(
        breakable(!error.empty() ? localized("headsetNotChosen").arg(QString::fromStdString(error))
                  : choice.kind == HeadsetPortChoice::Kind::Device
                      ? localized("headsetChosenNextStart").arg(QString::fromStdString(choice.path))
                      : localized("headsetChosenNow")));
    choiceResult_->show();
    // Clicking a row does not move the mark: the new answer does. If an earlier question is still
    // in flight, ask repeats it, so a view from before the choice does not remain on the page.
    refreshHeadset();
}

QString PreferencesWindow::headsetText() const {
    QStringList lines;
    for (const QLabel* label :
         {portInUseLabel_, portChoiceLabel_, commandLineNote_, choiceResult_}) {
        if (!label->isHidden()) {
            // These labels were filled through breakable, so its characters are taken out again;
            // the list rows below never had them.
            lines << unbroken(label->text());
        }
    }
    for (int i = 0; i < choiceList_->count(); ++i) {
        lines << choiceList_->item(i)->text();
    }
    return lines.join('\n');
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
    // Reached only by a value outside the enumeration; showPage uses the result without a null
    // test.
    return generalAction_;
}

QString PreferencesWindow::troubleshootingText() const {
    return report_->toPlainText();
}

void PreferencesWindow::refreshTroubleshooting() {
    ask(troubleshootingQuestion_, actions_.troubleshooting,
        &PreferencesWindow::showTroubleshooting);
}

// Shows the report and, if Copy was clicked, puts it on the clipboard. When the click falls while
// a timed question is in flight, `again` is set: the first answer is shown but not copied, ask
// then puts the question once more, and the second answer, asked for after the click, is copied.
void PreferencesWindow::showTroubleshooting(const std::string& answer) {
    const QString text = QString::fromStdString(answer);
    // Setting the same text again would drop the reader's selection and scroll position.
    if (text != report_->toPlainText()) {
        report_->setPlainText(text);
    }
    // A question asked after the click is still to be answered: that answer is copied.
    if (copyWanted_ && !troubleshootingQuestion_.again) {
        // Cleared so that one click copies once; the timer's later answers leave the clipboard
        // alone.
        copyWanted_ = false;
        QApplication::clipboard()->setText(report_->toPlainText());
    }
}

} // namespace relay
