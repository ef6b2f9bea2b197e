// When the recording runs: the switch acts at once, every port closing ends the recording,
// and a session's rows are kept once, under the dated name.

#include "CoordinatorFixture.h"
#include "support/LoopbackClient.h"

#include "link/CsvRecording.h"

#include <sys/stat.h>

namespace relay::test {
namespace {

using namespace std::chrono_literals;
using vantrel::relayworld::readText;
namespace fs = std::filesystem;

// Whether a descriptor of this process is open on `file`.
bool heldOpen(const fs::path& file) {
    const fs::path target = fs::weakly_canonical(file);
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (fs::read_symlink(entry.path(), error) == target) {
            return true;
        }
    }
    return false;
}

// The names in `folder`, sorted.
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::size_t lineCount(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

class RecordingControlTest : public CoordinatorFixture {
protected:
    fs::path documents() const { return config.path() / "Documents"; }
    fs::path file() const { return documents() / vantrel::CsvRecording::kFileName; }

    // A configured raw client served by a streaming headset.
    std::unique_ptr<LoopbackClient> streamToAClient(StreamingHeadset& headset) {
        auto client = connectClient(true, true);
        // Opened (connected comes with the first reading).
        EXPECT_TRUE(runMainUntil([&] { return app->headsetPortName() == headset.name(); }));
        headset.startStreaming({});
        EXPECT_TRUE(receiveWhileRunning(*client, [](const std::string& text) {
            return text.find("{\"rawEeg\":") != std::string::npos;
        }));
        return client;
    }

    // Runs the main loop (which decodes and records) until `client` has received `samples`
    // more raw records.
    bool decodeMore(LoopbackClient& client, std::size_t samples) {
        client.clear();
        return receiveWhileRunning(
            client,
            [&](const std::string& text) {
                std::size_t n = 0;
                for (auto at = text.find("rawEeg"); at != std::string::npos;
                     at = text.find("rawEeg", at + 1)) {
                    ++n;
                }
                return n >= samples;
            },
            10s);
    }

    void setSwitch(bool on) {
        defaults.setBoolForKey(on, "enableLogging");
        app->applyRecordingSwitch();
    }
};

TEST_F(RecordingControlTest, SwitchActsAtOnceWhileTheHeadsetStreams) {
    auto& headset = addHeadset("LumoPulseMobile-T");
    startRelay();
    auto client = streamToAClient(headset);
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(app->recordingState().running, false);

    setSwitch(true);
    ASSERT_TRUE(link->isRecording()) << "on starts a recording at once";
    ASSERT_EQ(readText(file()).rfind(vantrel::CsvRecording::kHeader, 0), 0u);
    struct stat info {};
    ASSERT_EQ(::stat(file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "readings are for their owner only";
    // Samples decoded before the switch may still be on their way to the client, so it is
    // asked for twice the rows the file must hold.
    ASSERT_TRUE(decodeMore(*client, 200));
    EXPECT_GT(lineCount(readText(file())), 100u);
    EXPECT_TRUE(app->recordingState().running);

    setSwitch(false);
    EXPECT_FALSE(link->isRecording()) << "off ends the recording at once";
    EXPECT_FALSE(heldOpen(file())) << "and closes its file";
    const std::string kept = readText(file());
    EXPECT_EQ(kept.back(), '\n') << "rows whole";
    ASSERT_TRUE(decodeMore(*client, 256));
    EXPECT_EQ(readText(file()).size(), kept.size()) << "nothing more is written while off";

    // On again: the earlier rows are kept once, under the dated name, and a new file begins.
    setSwitch(true);
    EXPECT_TRUE(link->isRecording());
    const auto names = namesIn(documents());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[1], "lumoview.log.csv");
    EXPECT_TRUE(names[0].starts_with("lumoview.log.2")) << names[0];
    EXPECT_EQ(readText(documents() / names[0]), kept);
    EXPECT_EQ(readText(file()).rfind(vantrel::CsvRecording::kHeader, 0), 0u);
}

TEST_F(RecordingControlTest, EveryPortClosingEndsTheRecordingAndASessionIsKeptOnce) {
    defaults.setBoolForKey(true, "enableLogging");
    auto& headset = addHeadset("LumoPulseMobile-T");
    startRelay();
    auto client = streamToAClient(headset);
    ASSERT_TRUE(link->isRecording());
    ASSERT_TRUE(decodeMore(*client, 100));

    // Lost with a client connected: the recording ends (once the loop has the closed notice),
    // its file stays, no copy is made.
    app->closeHeadsetPort();
    ASSERT_TRUE(runMainUntil([&] { return !link->isRecording(); }));
    EXPECT_FALSE(heldOpen(file()));
    EXPECT_EQ(namesIn(documents()), std::vector<std::string>{"lumoview.log.csv"});
    const std::string first = readText(file());
    EXPECT_GT(lineCount(first), 100u);

    // The next opening keeps that session once, under its dated name.
    app->reconnectClick();
    ASSERT_TRUE(waitUntil([&] { return onLoop([&] { return app->hasAutoConnectTimer(); }); }));
    advanceRetry();
    ASSERT_TRUE(runMainUntil([&] { return link->checkConnected() && link->isRecording(); }));
    auto names = namesIn(documents());
    ASSERT_EQ(names.size(), 2u) << "one kept copy, no second one";
    EXPECT_TRUE(names[0].starts_with("lumoview.log.2") && names[0].ends_with(".csv")) << names[0];
    EXPECT_EQ(readText(documents() / names[0]), first);

    // The last client leaving closes the port with nobody connected: the recording ends too.
    client->close();
    ASSERT_TRUE(runMainUntil([&] { return !link->checkConnected(); }));
    ASSERT_TRUE(runMainUntil([&] { return !link->isRecording(); }));
    EXPECT_FALSE(heldOpen(file()));
    EXPECT_EQ(namesIn(documents()).size(), 2u);
}

} // namespace
} // namespace relay::test
