// vantrel-relay: finds the headset, decodes its readings and serves them over TCP, headless.

#include "platform/EventLoop.h"
#include "platform/RunLoop.h"
#include "platform/SerialQueue.h"
#include "platform/StandardDescriptors.h"
#include "program/RelayProgram.h"
#include "ui/console/ConsoleFrontEnd.h"

#include <memory>
#include <optional>
#include <unistd.h>

namespace {

// The headless shell: status in the log, and the main queue on the core loop, so that
// everything runs on the loop's one thread while the main thread waits for the end. A serial
// queue on the loop keeps the main queue's order of posts from every thread, and holds what
// start-up posts until start-up is done, as a main queue not yet run would.
class ConsoleShell final : public relay::ProgramShell {
public:
    std::string programName() const override { return "vantrel-relay"; }
    bool headless() const override { return true; }
    relay::FrontEnd& createFrontEnd() override {
        mainQueue_.emplace(vantrel::coreLoop());
        mainQueue_->suspend();
        // What was posted before the switch keeps its place ahead of what comes after.
        mainQueue_->post([] { vantrel::RunLoop::main().drain(); });
        vantrel::setMainQueue(&*mainQueue_);
        return frontEnd_;
    }
    void runMainQueue() override {
        mainQueue_->resume();
        // The process ends from the loop (its clean end calls _exit), and signals are taken
        // by their watcher's thread: nothing here needs to wake.
        for (;;) {
            ::pause();
        }
    }

private:
    relay::ConsoleFrontEnd frontEnd_;               ///< tells the status in the log
    std::optional<vantrel::SerialQueue> mainQueue_; ///< the main queue, on the core loop
};

} // namespace

int main(int argc, char** argv) {
    vantrel::openClosedStandardDescriptors();
    ConsoleShell shell;
    return relay::runRelayProgram(argc, argv, shell);
}
