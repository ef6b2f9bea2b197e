// vantrel-relay: finds the headset, decodes its readings and serves them over TCP, headless.

#include "platform/RunLoop.h"
#include "platform/StandardDescriptors.h"
#include "program/RelayProgram.h"
#include "ui/console/ConsoleFrontEnd.h"

#include <memory>

namespace {

// The headless shell: status in the log, the main run loop on the main thread.
class ConsoleShell final : public relay::ProgramShell {
public:
    std::string programName() const override { return "vantrel-relay"; }
    bool headless() const override { return true; }
    relay::FrontEnd& createFrontEnd() override { return frontEnd_; }
    void runMainQueue() override { vantrel::RunLoop::main().run(); }

private:
    relay::ConsoleFrontEnd frontEnd_; ///< tells the status in the log
};

} // namespace

int main(int argc, char** argv) {
    vantrel::openClosedStandardDescriptors();
    ConsoleShell shell;
    return relay::runRelayProgram(argc, argv, shell);
}
