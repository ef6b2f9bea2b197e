// The recording switch as both front-ends use it (the preferences' check box and
// --enable-logging reach Application::switchLogging): it acts on a streaming headset at once,
// and the troubleshooting page follows.

#include "program/Application.h"

#include "link/CsvRecording.h"
#include "link/HeadsetLink.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"
#include "relayworld/TempDir.h"
#include "relayworld/Wait.h"
#include "serial/SerialPortManager.h"
#include "support/LogCapture.h"
#include "support/LoopbackClient.h"
#include "support/MainLoopWait.h"
#include "support/RecordingFrontEnd.h"
#include "support/StreamingHeadset.h"

#include <gtest/gtest.h>

namespace relay {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vantrel::relayworld::readText;
using vantrel::test::runMainUntil;

// An application over a real link, client server and pty headset, all in one folder.
class RecordingSwitch : public ::testing::Test {
protected:
    // The manager comes first, then the link that refers to it, then the application that is given
    // both. Everything points into the test's own folders, so no real port, autostart entry or
    // document is touched.
    RecordingSwitch() {
        vantrel::SerialPortManager::Options options;
        options.deviceDirectory = devices();
        manager = std::make_unique<vantrel::SerialPortManager>(options);
        link = std::make_unique<vantrel::HeadsetLink>(defaults, *manager);
        Application::Settings settings;
        settings.frontEnd = &frontEnd;
        settings.userDefaults = &defaults;
        settings.portManager = manager.get();
        settings.customerPath = dir.path() / "Customer.plist";
        settings.autostartDir = dir.path() / "autostart";
        settings.programPath = "/usr/bin/vantrel-relay";
        // Exiting does nothing here, so that the application cannot end the test process.
        settings.exitProcess = [](int) {};
        settings.coordinator.deviceDirectory = devices();
        // Port 0 lets the system pick a free one; the test asks the server for the number it got.
        settings.coordinator.server.port = 0;
        settings.coordinator.documentsDirectory = documents();
        // The application gets a reference to the fixture's link, which therefore has to outlive
        // it.
        settings.coordinator.linkProvider = [this]() -> vantrel::HeadsetLink& { return *link; };
        fs::create_directories(documents());
        application = std::make_unique<Application>(std::move(settings));
    }
    // Sources of events stop first, then the objects go in the reverse order of their making: the
    // application before the link it uses, and the link before the manager it refers to.
    ~RecordingSwitch() override {
        headset.stopStreaming();
        application->coordinator().stop();
        link->disconnect();
        vantrel::RunLoop::main().runFor(100ms); // notices the ports posted meet a live link
        application.reset();
        link.reset();
        // Gives whatever the two destructions posted a turn while the manager still exists.
        vantrel::RunLoop::main().runFor(20ms);
        manager.reset();
    }

    fs::path devices() const { return deviceDir.path(); }
    fs::path documents() const { return dir.path() / "Documents"; }
    fs::path file() const { return documents() / vantrel::CsvRecording::kFileName; }
    // Gives the whole page when the line is missing, so that a failed comparison shows what was
    // there. If no line break follows, the length is still larger than the rest of the text and
    // substr takes all of it.
    std::string recordingLine() const {
        const std::string text = application->troubleshootingText();
        const auto at = text.find("Recording: ");
        return at == std::string::npos ? text : text.substr(at, text.find('\n', at) - at);
    }

    // Members are built from top to bottom and destroyed in reverse. The folders have to stay
    // above the headset and the defaults, whose initializers use their paths.
    vantrel::relayworld::TempDir dir;
    vantrel::relayworld::TempDir deviceDir;
    vantrel::test::LogCapture logs;
    vantrel::test::StreamingHeadset headset{deviceDir.path(), "LumoPulseMobile-T"};
    vantrel::UserDefaults defaults{dir.path() / "defaults.plist"};
    vantrel::test::RecordingFrontEnd frontEnd;
    std::unique_ptr<vantrel::SerialPortManager> manager;
    std::unique_ptr<vantrel::HeadsetLink> link;
    std::unique_ptr<Application> application;
};

TEST_F(RecordingSwitch, ActsOnAStreamingHeadsetAtOnceAndThePageFollows) {
    ASSERT_TRUE(application->applicationDidFinishLaunching());
    EXPECT_EQ(recordingLine(), "Recording: off, in " + documents().string());
    application->switchLogging(true);
    EXPECT_EQ(recordingLine(),
              "Recording: switched on, waiting for a headset, in " + documents().string());
    EXPECT_FALSE(fs::exists(file())) << "nothing to record without a headset";

    vantrel::test::LoopbackClient client(application->coordinator().server()->listeningPort());
    ASSERT_TRUE(client.configure(true));
    // The switch was turned on before there was a headset, and connecting must start the recording
    // without another call to it.
    ASSERT_TRUE(runMainUntil([&] { return link->checkConnected() && link->isRecording(); }));
    headset.startStreaming({});
    // Waits for more than 1000 bytes on disk, so that switching off below interrupts a recording
    // under way.
    ASSERT_TRUE(runMainUntil([&] { return readText(file()).size() > 1000; }));
    EXPECT_EQ(recordingLine(), "Recording: on, in " + documents().string());

    application->switchLogging(false);
    EXPECT_FALSE(link->isRecording()) << "the switch acts at once, not at the next connection";
    EXPECT_EQ(recordingLine(), "Recording: off, in " + documents().string());
    const std::string kept = readText(file());
    // Samples the client receives were decoded meanwhile: none of them may have become a row.
    client.clear();
    // Needs 256 samples received after the clear, which proves that the headset kept streaming
    // while the file should have stood still. The count starts from zero on each turn because it
    // runs over all the text received so far, and the short read lets the main loop go on between
    // turns.
    ASSERT_TRUE(runMainUntil([&] {
        client.readFor(1ms);
        const std::string& got = client.received();
        std::size_t samples = 0;
        for (auto at = got.find("rawEeg"); at != std::string::npos;
             at = got.find("rawEeg", at + 1)) {
            ++samples;
        }
        return samples >= 256;
    }));
    // A recording that was still running would have added rows, so comparing the sizes is enough.
    EXPECT_EQ(readText(file()).size(), kept.size());

    application->switchLogging(true);
    EXPECT_TRUE(link->isRecording()) << "on starts a recording while the headset is connected";
    // Position 0 limits the search to the start of the file, so a header further down would not
    // count.
    EXPECT_EQ(readText(file()).rfind(vantrel::CsvRecording::kHeader, 0), 0u);
}

} // namespace
} // namespace relay
