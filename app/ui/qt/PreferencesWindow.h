#pragma once

#include <QWidget>

#include <functional>
#include <string>

class QLabel;
class QPushButton;

namespace relay {

/// The preferences window: the relay's name and version for now. Offers a Quit button when
/// there is no tray to hold the status menu, since the window is then the only way to quit.
class PreferencesWindow final : public QWidget {
public:
    /// A hidden window; `onQuit` runs when its Quit button is pressed.
    explicit PreferencesWindow(std::function<void()> onQuit);
    ~PreferencesWindow() override;

    PreferencesWindow(const PreferencesWindow&) = delete;
    PreferencesWindow& operator=(const PreferencesWindow&) = delete;

    /// Shows the relay's name and version.
    void setNameAndVersion(const std::string& name, const std::string& version);
    /// Shows or hides the Quit button.
    void setQuitOffered(bool offered);
    /// Brings the window to the front.
    void present();

private:
    QLabel* nameLabel_;       ///< the relay's name (owned by the window)
    QLabel* versionLabel_;    ///< its version (owned by the window)
    QPushButton* quitButton_; ///< ends the relay (owned by the window)
};

} // namespace relay
