// vantrel-relay-qt: the relay with a tray icon, its status menu and desktop notifications.

#include "platform/EventLoop.h"
#include "platform/RunLoop.h"
#include "platform/SerialQueue.h"
#include "platform/StandardDescriptors.h"
#include "program/RelayProgram.h"
#include "program/Resources.h"
#include "ui/qt/EngineFrontEnd.h"
#include "ui/qt/QtFrontEnd.h"
#include "ui/qt/QtMainQueue.h"
#include "ui/qt/QtUpdateTransport.h"

#include <QApplication>
#include <QDBusConnection>
#include <QIcon>

#include <memory>
#include <optional>

namespace {

// The update check asks on the main queue and the GUI's network access lives on the GUI
// thread: the request goes there and its answer comes back to the main queue.
class EngineUpdateTransport final : public relay::UpdateTransport {
public:
    EngineUpdateTransport(relay::QtUpdateTransport& gui, vantrel::Executor& guiQueue)
        : gui_(gui), guiQueue_(guiQueue) {}

    void get(const std::string& url, std::function<void(relay::HttpResult)> done) override {
        guiQueue_.post([this, url, done = std::move(done)]() mutable {
            gui_.get(url, [done = std::move(done)](relay::HttpResult result) mutable {
                vantrel::mainQueue().post(
                    [done = std::move(done), result = std::move(result)]() mutable {
                        done(std::move(result));
                    });
            });
        });
    }

private:
    relay::QtUpdateTransport& gui_;
    vantrel::Executor& guiQueue_;
};

// The desktop shell: the core, its main queue included, runs on the core loop's thread, as
// in the headless relay; the GUI thread runs Qt's loop and shows what the core tells it.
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
        guiQueue_ = std::make_unique<relay::QtMainQueue>();
        guiUpdateTransport_ = std::make_unique<relay::QtUpdateTransport>();
        urlOpener_ = std::make_unique<relay::QtUrlOpener>(*guiQueue_);
        updateTransport_ =
            std::make_unique<EngineUpdateTransport>(*guiUpdateTransport_, *guiQueue_);
        // What start-up posts waits until start-up is done, as on a main queue not yet run.
        mainQueue_.emplace(vantrel::coreLoop());
        mainQueue_->suspend();
        mainQueue_->post([] { vantrel::RunLoop::main().drain(); });
        vantrel::setMainQueue(&*mainQueue_);
        gui_ = std::make_unique<relay::QtFrontEnd>(relay::Resources::mainResources(),
                                                   QDBusConnection::sessionBus());
        frontEnd_ = std::make_unique<relay::EngineFrontEnd>(*gui_, *guiQueue_);
        return *frontEnd_;
    }

    void runMainQueue() override {
        mainQueue_->resume();
        QApplication::exec();
    }
    relay::UpdateTransport* updateTransport() override { return updateTransport_.get(); }
    relay::UrlOpener* urlOpener() override { return urlOpener_.get(); }

private:
    int argc_ = 1;                                    ///< only the program name reaches Qt
    char* argv0_;                                     ///< the program name
    std::unique_ptr<QApplication> application_;       ///< Qt's application object
    std::unique_ptr<relay::QtMainQueue> guiQueue_;    ///< the state's way to the GUI thread
    std::optional<vantrel::SerialQueue> mainQueue_;   ///< the main queue, on the core loop
    std::unique_ptr<relay::QtFrontEnd> gui_;          ///< tray, menu, notifications, alerts
    std::unique_ptr<relay::EngineFrontEnd> frontEnd_; ///< the core's front-end: the two queues
    std::unique_ptr<relay::QtUpdateTransport> guiUpdateTransport_; ///< requests, on the GUI
    std::unique_ptr<EngineUpdateTransport> updateTransport_;       ///< the update check's requests
    std::unique_ptr<relay::QtUrlOpener> urlOpener_;                ///< the browser, on the GUI
};

} // namespace

int main(int argc, char** argv) {
    vantrel::openClosedStandardDescriptors();
    QtShell shell(argc, argv);
    return relay::runRelayProgram(argc, argv, shell);
}
