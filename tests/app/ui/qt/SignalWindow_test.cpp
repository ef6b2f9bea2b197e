#include "ui/qt/SignalWindow.h"

#include "DesktopCoordinator.h"
#include "coordinator/FrontEnd.h"
#include "coordinator/RelayCoordinator.h"
#include "link/HeadsetLink.h"
#include "platform/UserDefaults.h"
#include "program/Resources.h"
#include "relayworld/TempDir.h"
#include "serial/SerialPortManager.h"
#include "support/IgnoringCommandSink.h"
#include "support/StreamingHeadset.h"
#include "support/ThreadSanitizer.h"
#include "ui/qt/QtFrontEnd.h"
#include "ui/qt/QtMainQueue.h"

#include <QAction>
#include <QCoreApplication>
#include <QImage>
#include <QMenu>
#include <QPixmap>

#include "support/QtWait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

namespace relay {
namespace {

using namespace std::chrono_literals;
using vantrel::test::pumpUntil;

// The window's part of the user's commands, handed to the coordinator as the program does.
class WatchingSink final : public vantrel::test::IgnoringCommandSink {
public:
    RelayCoordinator* app = nullptr;
    void watchReadings(std::shared_ptr<ReadingObserver> observer) override {
        app->setReadingObserver(std::move(observer));
    }
};

// The desktop front-end on the real coordinator, link and client server, with a headset on a
// pseudo-terminal and no client at all.
class SignalWindowTest : public ::testing::Test {
protected:
    SignalWindowTest() {
        sink.app = app.get();
        front.setCommandSink(&sink);
        ViewSetup setup;
        setup.showSignalTitle = resources.localizedString("showSignal");
        setup.appName = "Vantrel Relay";
        front.initView(setup);
    }

    void SetUp() override {
        if (vantrel::test::kThreadSanitizer) {
            GTEST_SKIP() << "Qt paints the window on threads the thread sanitizer cannot follow";
        }
    }

    ~SignalWindowTest() override {
        if (!vantrel::test::kThreadSanitizer) {
            front.signalWindow().close();
        }
    }

    // Opens the window from its menu entry, as a person does.
    void openFromMenu() {
        for (QAction* action : front.statusMenu()->actions()) {
            if (action->text() == QString::fromStdString(resources.localizedString("showSignal"))) {
                action->trigger();
                return;
            }
        }
        FAIL() << "no signal entry in the menu";
    }

    vantrel::relayworld::TempDir dir;
    vantrel::test::StreamingHeadset headset{dir.path(), "LumoPulseMobile-Test"};
    vantrel::UserDefaults defaults{dir.path() / "defaults.plist"};
    Resources resources{VANTREL_RESOURCE_DIR};
    QtMainQueue queue;
    // No bus (so no bus thread), and a tray looked for longer than any test: no preferences
    // window stands in for it.
    QtFrontEnd front{resources, std::nullopt, 1h};
    WatchingSink sink;
    relay::test::DesktopCoordinator world{queue, dir.path(), defaults, resources, front};
    std::shared_ptr<RelayCoordinator>& app = world.app;
    std::unique_ptr<vantrel::HeadsetLink>& link = world.link;
};

std::vector<std::string> readLines(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// A recorded stream played into the headset while the window is open, with no client: the
// window asks for the headset and lets it go, the server never counts it, and the model holds
// the stream's last samples in order, a mark per blink and the contact state.
TEST_F(SignalWindowTest, RecordedStreamFillsTheModelAndTheHeadsetFollowsTheWindow) {
    const auto streams = std::filesystem::path(VANTREL_FIXTURE_DIR) / "streams";
    std::ifstream in(streams / "clean-blinks.bin", std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    std::vector<int> raw;
    std::size_t blinks = 0;
    // The stream ends in a full record after its last raw sample: the attention and meditation
    // pairs of the full records, in order.
    std::vector<std::pair<int, int>> minds;
    const std::regex mind(R"re("attention":(\d+),"meditation":(\d+))re");
    for (const auto& line : readLines(streams / "clean-blinks.expected")) {
        std::smatch found;
        if (line.rfind("{\"rawEeg\":", 0) == 0) {
            raw.push_back(std::stoi(line.substr(10)));
        } else if (line.rfind("{\"blinkStrength\":", 0) == 0) {
            ++blinks;
        } else if (std::regex_search(line, found, mind)) {
            minds.emplace_back(std::stoi(found[1]), std::stoi(found[2]));
        }
    }
    ASSERT_GE(raw.size(), SignalModel::kCapacity);
    ASSERT_GT(blinks, 0U);
    ASSERT_FALSE(minds.empty());
    ASSERT_EQ(std::count(minds.begin(), minds.end(), minds.back()), 1)
        << "the last full record must be told from the others";

    EXPECT_FALSE(link->checkConnected());
    openFromMenu();
    SignalWindow& window = front.signalWindow();
    ASSERT_TRUE(window.isVisible());
    ASSERT_TRUE(pumpUntil([&] { return link->checkConnected(); }, 10s))
        << "the open window asks for the headset";
    EXPECT_TRUE(window.drawing());

    // At the line's rate, in pieces, as the headset sends.
    for (std::size_t at = 0; at < bytes.size(); at += 96) {
        const std::vector<std::uint8_t> piece(
            bytes.begin() + static_cast<long>(at),
            bytes.begin() + static_cast<long>(std::min(at + 96, bytes.size())));
        ASSERT_TRUE(headset.send(piece));
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(10ms);
    }
    // Then bytes that hold no packet, until the failure below has been seen: fallen silent, the
    // headset would be taken for switched off, and the retry's reopening could supersede that
    // failure before the window heard of it.
    std::jthread keepAlive([&](const std::stop_token& stop) {
        const std::vector<std::uint8_t> noPacket(16, 0x00);
        while (!stop.stop_requested() && headset.send(noPacket)) {
            std::this_thread::sleep_for(10ms);
        }
    });
    // Everything the stream holds, its last full record too: one coming after the failure below
    // would turn the status connected before the failure is applied, and the window would
    // never hear of it.
    ASSERT_TRUE(pumpUntil(
        [&] {
            const auto& model = window.model();
            return model.rawTotal() >= raw.size() && model.attention() == minds.back().first &&
                   model.meditation() == minds.back().second;
        },
        10s))
        << window.model().rawTotal() << " of " << raw.size();
    const std::vector<int> last(raw.end() - static_cast<long>(SignalModel::kCapacity), raw.end());
    EXPECT_EQ(window.model().samples(), last);
    EXPECT_EQ(window.model().blinkMarks().size(), blinks);
    EXPECT_EQ(window.model().state(), SignalState::Good);
    EXPECT_EQ(window.model().stateText(), "Good contact");
    EXPECT_TRUE(window.model().attention());
    EXPECT_EQ(app->server()->acceptCount(), 0) << "the window is no client";

    // A failure that stays current sends the link-lost record: the headset is off.
    app->publishStatus(RelayStatusFailed);
    ASSERT_TRUE(pumpUntil([&] { return window.model().state() == SignalState::HeadsetOff; }, 5s));
    EXPECT_EQ(window.model().stateText(), "Headset off");
    keepAlive.request_stop();
    keepAlive.join();

    // Opening again only raises it; closing lets the headset go and stops the frames.
    openFromMenu();
    EXPECT_EQ(&front.signalWindow(), &window);
    window.close();
    EXPECT_FALSE(window.drawing());
    EXPECT_TRUE(pumpUntil([&] { return !link->checkConnected(); }, 10s))
        << "the closed window lets the headset go";
}

// The window with the virtual headset streaming, grabbed as a person would see it; the image
// is kept where VANTREL_SIGNAL_GRAB names, for a look, never in the tree.
TEST_F(SignalWindowTest, ShowsTheStreamingHeadset) {
    SignalWindow& window = front.signalWindow();
    window.resize(900, 620);
    window.present();
    ASSERT_TRUE(pumpUntil([&] { return link->checkConnected(); }, 10s));
    vantrel::StreamOptions stream;
    stream.blinkIntervalSeconds = 1.5;
    headset.startStreaming(stream);
    ASSERT_TRUE(pumpUntil(
        [&] { return window.model().rawTotal() >= 2300 && window.model().bands(); }, 15s));
    headset.stopStreaming();
    window.frame();
    QCoreApplication::processEvents();
    const QImage image = window.grab().toImage();
    ASSERT_FALSE(image.isNull());
    if (const char* path = std::getenv("VANTREL_SIGNAL_GRAB")) {
        image.save(QString::fromLocal8Bit(path));
    }
    // The trace's colour is there: the wave was drawn.
    bool traced = false;
    for (int y = 0; y < image.height() && !traced; y += 2) {
        for (int x = 0; x < image.width() && !traced; x += 1) {
            const QColor c = image.pixelColor(x, y);
            traced = c.blue() > 150 && c.red() < 80;
        }
    }
    EXPECT_TRUE(traced);
    EXPECT_FALSE(window.model().blinkMarks().empty());
    EXPECT_GT(window.model().rawTotal(), 2048U);
}

} // namespace
} // namespace relay
