#pragma once

#include "coordinator/FrontEnd.h"
#include "ui/qt/PreferencesQuestions.h"

#include <QMainWindow>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

class QAction;
class QCheckBox;
class QLabel;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;
class QTimer;

namespace relay {

/// The preferences window, one for the whole run: a toolbar choosing the general page (the
/// start-at-login and recording switches), the about page and the troubleshooting page. It
/// shows what it is told and forwards what the user does; closing it never ends the relay.
/// With no tray to hold the status menu it offers a Quit button, since it is then the only
/// way to quit. Ctrl+Tab and Ctrl+PgDown go to the next page, Ctrl+Shift+Tab and Ctrl+PgUp
/// to the one before (both wrap round); Esc and Ctrl+W close the window; every label has its
/// mnemonic (from the catalogue's texts) and every control is reached with Tab. The
/// troubleshooting page wraps its lines and reads its text anew every
/// kTroubleshootingRefresh while it is shown, and so does the Headset page, whose list
/// chooses the headset port with a click (or Enter, Space): Automatic, a headset, or a serial
/// device without a headset name. The port in use and where its choice is set stay shown
/// read-only; while the command line sets the port the list is off and the page says why.
///
/// What the pages show and what a choice did come from the core as answers, at once or a turn
/// of the GUI thread's loop later: the window shows each one when it comes and never waits
/// for it. A page keeps one question in flight; asked again meanwhile (its timer, Refresh), it
/// asks once more when the answer comes, and the copy button copies the answer to a question
/// asked after its click. An answer that comes once the window is gone changes nothing.
class PreferencesWindow final : public QMainWindow {
public:
    /// What the window forwards and asks for; every member may be empty. Each question gets
    /// its answer once, on the window's thread, during the call or after it.
    struct Actions {
        std::function<void()> quit;                    ///< the Quit button
        std::function<void(bool)> switchAutoStart;     ///< the start-at-login switch, by the user
        std::function<void(bool)> switchLogging;       ///< the recording switch, by the user
        std::function<void(bool)> switchNotifications; ///< the notifications switch, by the user
        /// The troubleshooting page's text.
        std::function<void(CoreAnswer<std::string>)> troubleshooting;
        /// What the Headset page shows.
        std::function<void(CoreAnswer<HeadsetPortsView>)> headsetPorts;
        /// The Headset page's choice, by the user: "" when stored, else why not.
        std::function<void(const HeadsetPortChoice&, CoreAnswer<std::string>)> chooseHeadsetPort;
        std::function<std::string(std::string_view)> localized; ///< a key's text
    };

    /// How often the troubleshooting page reads its text while it is shown.
    static constexpr std::chrono::milliseconds kTroubleshootingRefresh{1000};

    /// The pages, in toolbar order.
    enum class Page { General, About, Troubleshooting, Headset };

    /// A hidden window on its general page.
    explicit PreferencesWindow(Actions actions);
    ~PreferencesWindow() override;

    PreferencesWindow(const PreferencesWindow&) = delete;
    PreferencesWindow& operator=(const PreferencesWindow&) = delete;

    /// Shows the relay's name and version on the about page.
    void setNameAndVersion(const std::string& name, const std::string& version);
    /// Names the support site on the about page, as a link.
    void setWebsite(const std::string& url);
    /// Names on the about page the port applications connect to, the one the relay listens
    /// on (whatever was asked for, 0 included); 0: none listens, and no port is named.
    void setListeningPort(std::uint16_t port);
    /// Shows the switches' states without forwarding them.
    void setAutoStartState(bool on);
    void setLoggingState(bool on);
    void setNotificationsState(bool on);
    /// Shows or hides the Quit button, and beside it the note that once the window is closed
    /// only a new start of the program brings it back.
    void setQuitOffered(bool offered);
    /// The note shown with the Quit button.
    QLabel* noTrayNote() const { return noTrayNote_; }
    /// Brings the window to the front and makes it the active window.
    void present();
    /// Shows `page` (what the toolbar does).
    void showPage(Page page);

    Page currentPage() const;
    QCheckBox* autoStartButton() const { return autoStartButton_; }
    QCheckBox* loggingButton() const { return loggingButton_; }
    QCheckBox* notificationsButton() const { return notificationsButton_; }
    QAction* pageAction(Page page) const;
    QPushButton* copyButton() const { return copyButton_; }
    /// What the troubleshooting page shows now.
    QString troubleshootingText() const;
    /// What the about page shows now, one label a line (hidden ones left out).
    QString aboutText() const;
    /// What the Headset page shows now, one line each.
    QString headsetText() const;
    /// The Headset page's list of ports to choose.
    QListWidget* headsetChoices() const { return choiceList_; }
    /// The troubleshooting page's text field.
    QPlainTextEdit* troubleshootingReport() const { return report_; }

private:
    QString localized(std::string_view key) const;
    /// Shows the page `step` places after the current one, wrapping round.
    void stepPage(int step);
    /// A page's question: at most one in flight, and whether it was wanted again meanwhile.
    struct Question {
        bool inFlight = false;
        bool again = false;
    };

    /// Asks `action` unless `question` is in flight, and then once more after its answer;
    /// `show` shows each answer.
    template <class Value>
    void ask(Question& question, const std::function<void(CoreAnswer<Value>)>& action,
             void (PreferencesWindow::*show)(const Value&));
    /// Asks for the troubleshooting text anew (the answer is shown when it comes).
    void refreshTroubleshooting();
    void showTroubleshooting(const std::string& text);
    /// Asks for the Headset page anew (the port in use, the devices).
    void refreshHeadset();
    void showHeadset(const HeadsetPortsView& view);
    /// The user chose the list's row `row`.
    void chooseHeadsetRow(int row);
    void showChoiceResult(const HeadsetPortChoice& choice, const std::string& error);

    Actions actions_;
    QStackedWidget* pages_;                  ///< owned by the window
    QAction* generalAction_;                 ///< owned by the toolbar
    QAction* aboutAction_;                   ///< owned by the toolbar
    QAction* troubleshootingAction_;         ///< owned by the toolbar
    QAction* headsetAction_;                 ///< owned by the toolbar
    QLabel* portInUseLabel_;                 ///< on the Headset page
    QLabel* portChoiceLabel_;                ///< on the Headset page
    QLabel* commandLineNote_;                ///< on the Headset page: the command line decides
    QListWidget* choiceList_;                ///< on the Headset page: the ports to choose
    QLabel* choiceResult_;                   ///< on the Headset page: what the last choice did
    std::vector<HeadsetPortChoice> choices_; ///< what each row of choiceList_ stores
    QCheckBox* autoStartButton_;             ///< on the general page
    QCheckBox* loggingButton_;               ///< on the general page
    QCheckBox* notificationsButton_;         ///< on the general page
    QLabel* nameLabel_;                      ///< on the about page
    QLabel* versionLabel_;                   ///< on the about page
    QLabel* portLabel_;                      ///< on the about page, hidden until the relay listens
    QLabel* websiteLabel_;                   ///< on the about page
    QPlainTextEdit* report_;                 ///< on the troubleshooting page
    QPushButton* copyButton_;                ///< copies the report
    QPushButton* quitButton_;                ///< ends the relay
    QLabel* noTrayNote_;               ///< with Quit: how to come back once the window is closed
    QTimer* troubleRefresh_;           ///< rereads the troubleshooting text while it shows
    Question troubleshootingQuestion_; ///< the troubleshooting page's text
    Question headsetQuestion_;         ///< the Headset page
    bool copyWanted_ = false;          ///< the copy button waits for the text it asked for
};

} // namespace relay
