// vantrel-relay-qt: the relay with a tray icon, its status menu and desktop notifications.

#include "platform/StandardDescriptors.h"
#include "program/RelayProgram.h"
#include "program/Resources.h"
#include "ui/qt/QtFrontEnd.h"
#include "ui/qt/QtMainQueue.h"
#include "ui/qt/QtUpdateTransport.h"

#include <QApplication>
#include <QDBusConnection>
#include <QIcon>

#include <memory>

namespace {

// The desktop shell: Qt's event loop is the main queue.
class QtShell final : public relay::ProgramShell {
public:
    QtShell(int argc, char** argv) : argv0_(argc > 0 ? argv[0] : nullptr) {}

    std::string programName() const override { return "vantrel-relay-qt"; }
    bool headless() const override { return false; }

    relay::FrontEnd& createFrontEnd() override {
        // Qt's own options are not taken: the relay's command line is the same in both
        // programs, and the environment (QT_QPA_PLATFORM, DISPLAY) chooses the display.
        application_ = std::make_unique<QApplication>(argc_, &argv0_);
        QApplication::setApplicationName(QStringLiteral("vantrel-relay"));
        // No display name: Qt would add it to every window title, and each window's title
        // already begins with the relay's name ("Vantrel Relay – Preferences").
        QApplication::setDesktopFileName(QStringLiteral("vantrel-relay"));
        // The relay lives in the tray: closing its last window must not end it.
        QApplication::setQuitOnLastWindowClosed(false);
        // Qt takes the whole locale from the environment; numbers in records, rows and log
        // lines keep the C form.
        relay::Resources::useUserLanguage();
        if (const auto icon = relay::Resources::mainResources().pathForImageResource("icon")) {
            QApplication::setWindowIcon(QIcon(QString::fromStdString(icon->string())));
        }
        updateTransport_ = std::make_unique<relay::QtUpdateTransport>();
        mainQueue_ = std::make_unique<relay::QtMainQueue>();
        mainQueue_->install();
        frontEnd_ = std::make_unique<relay::QtFrontEnd>(relay::Resources::mainResources(),
                                                        QDBusConnection::sessionBus());
        return *frontEnd_;
    }

    void runMainQueue() override { QApplication::exec(); }
    relay::UpdateTransport* updateTransport() override { return updateTransport_.get(); }
    relay::UrlOpener* urlOpener() override { return &urlOpener_; }

private:
    int argc_ = 1;                                  ///< only the program name reaches Qt
    char* argv0_;                                   ///< the program name
    std::unique_ptr<QApplication> application_;     ///< Qt's application object
    std::unique_ptr<relay::QtMainQueue> mainQueue_; ///< the main queue on Qt's loop
    std::unique_ptr<relay::QtFrontEnd> frontEnd_;   ///< tray, menu, notifications, alerts
    std::unique_ptr<relay::QtUpdateTransport> updateTransport_; ///< the update check's requests
    relay::QtUrlOpener urlOpener_;                              ///< the browser
};

} // namespace

int main(int argc, char** argv) {
    vantrel::openClosedStandardDescriptors();
    QtShell shell(argc, argv);
    return relay::runRelayProgram(argc, argv, shell);
}
