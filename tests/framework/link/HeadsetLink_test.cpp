#include "LinkFixture.h"

#include "platform/EventLoop.h"
#include "platform/Executor.h"
#include "platform/RunLoop.h"
#include "serial/SerialPort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <numeric>
#include <regex>
#include <sstream>

namespace vantrel {
namespace {

using test::LinkFixture;
using Kind = test::RecordingDelegate::Kind;
using namespace std::chrono_literals;

StreamOptions countingStream() {
    StreamOptions options;
    options.countingRaw = true;
    return options;
}

std::vector<int> firstSamples(std::size_t n) {
    std::vector<int> expected(n);
    std::iota(expected.begin(), expected.end(), 0);
    return expected;
}

// Connected from a worker thread, at the default interval and at 0, with a first batch that
// takes longer than the interval: every raw sample of two seconds arrives exactly once and in
// order, in batches from the link's loop.
class LinkStreamTest : public ::testing::TestWithParam<double> {};

TEST_P(LinkStreamTest, EveryRawSampleArrivesOnceInOrder) {
    LinkFixture f;
    EXPECT_EQ(f.logs.count("VantrelPello: Initialized. Version: 20"), 1u);
    EXPECT_EQ(f.link->getVersion(), 20);
    f.link->setDispatchInterval(GetParam());
    f.delegate->setOnBatch([](std::size_t index) {
        if (index == 0) {
            std::this_thread::sleep_for(60ms);
        }
    });
    auto& headset = f.addHeadset("LumoPulse-Test");

    f.connectFromWorker();
    ASSERT_TRUE(f.runMainUntil([&] { return f.delegate->count(Kind::Connect) == 1; }));
    const auto connect = f.delegate->events().front();
    EXPECT_EQ(connect.name, "LumoPulse-Test");
    EXPECT_EQ(connect.thread, f.loopThread());
    EXPECT_EQ(f.storedDefaultPort(), "LumoPulse-Test");
    EXPECT_TRUE(f.logs.contains("reset default port name:LumoPulse-Test"));
    EXPECT_TRUE(f.link->checkConnected());

    headset.startStreaming(countingStream());
    f.runMainUntil([] { return false; }, 2s);
    const std::uint64_t sent = headset.stopStreaming();
    ASSERT_GE(sent, 900u);
    ASSERT_TRUE(f.runMainUntil([&] { return f.delegate->rawSamples().size() >= sent; }));
    f.runMainUntil([] { return false; }, 50ms); // anything extra would show up now

    EXPECT_EQ(f.delegate->rawSamples(), firstSamples(sent));
    EXPECT_GT(f.delegate->batches(), 10u);
    const auto threads = f.delegate->batchThreads();
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_EQ(*threads.begin(), f.loopThread());
    EXPECT_NE(*threads.begin(), std::this_thread::get_id());
    EXPECT_EQ(f.delegate->count(Kind::Connect), 1u);
    EXPECT_EQ(f.delegate->count(Kind::Error), 0u);
}

INSTANTIATE_TEST_SUITE_P(Intervals, LinkStreamTest, ::testing::Values(0.02, 0.0));

// Readings go out from the link's loop as they are decoded, or once the spacing since the last
// delivery has passed; with nothing waiting the link arms no timer and costs the loop no
// wake-up. The loop is run here by hand so that its handlers can be counted.
TEST(HeadsetLinkTest, IdleLinkCostsItsLoopNoWakeUp) {
    EventLoop loop;
    {
        LinkFixture f(&loop);
        auto& headset = f.addHeadset("LumoPulse-Test");
        const auto pump = [&](const std::function<bool()>& done) {
            return f.runMainUntil([&] {
                loop.context().poll();
                return done();
            });
        };
        f.link->startAvailablePorts();
        ASSERT_TRUE(pump([&] { return f.delegate->count(Kind::Connect) == 1; }));
        for (std::uint8_t n = 1; n <= 3; ++n) {
            headset.send(StreamGenerator::frame(std::vector<std::uint8_t>{0x80, 0x02, 0x00, n}));
        }
        ASSERT_TRUE(pump([&] { return f.delegate->rawSamples().size() == 3; }));
        EXPECT_EQ(f.delegate->rawSamples(), (std::vector<int>{1, 2, 3}));
        EXPECT_EQ(loop.context().run_for(std::chrono::milliseconds(100)), 0u);
        ASSERT_FALSE(loop.start()); // the fixture's end waits for the loop
    }
}

// A reading that waits for a long spacing goes out as soon as a new interval says it is due.
TEST(HeadsetLinkTest, NewIntervalAppliesToTheReadingThatWaits) {
    LinkFixture f;
    auto& headset = f.addHeadset("LumoPulse-Test");
    f.link->setDispatchInterval(1000);
    f.link->startAvailablePorts();
    ASSERT_TRUE(f.runMainUntil([&] { return f.delegate->count(Kind::Connect) == 1; }));
    headset.send(StreamGenerator::frame(std::vector<std::uint8_t>{0x80, 0x02, 0x00, 0x01}));
    ASSERT_TRUE(f.runMainUntil([&] { return f.delegate->rawSamples().size() == 1; }));
    headset.send(StreamGenerator::frame(std::vector<std::uint8_t>{0x80, 0x02, 0x00, 0x02}));
    EXPECT_FALSE(f.runMainUntil([&] { return f.delegate->rawSamples().size() == 2; }, 300ms))
        << "the second reading waits for the spacing";
    f.link->setDispatchInterval(0);
    ASSERT_TRUE(f.runMainUntil([&] { return f.delegate->rawSamples().size() == 2; }));
    EXPECT_EQ(f.delegate->rawSamples(), (std::vector<int>{1, 2}));
}

// The link's port holds its bytes for one dispatch interval, never longer than the line's
// buffer allows, and reads every arrival at once at the interval 0.
TEST(HeadsetLinkTest, PortHoldsItsBytesForOneInterval) {
    LinkFixture f;
    f.addHeadset("LumoPulse-Test");
    f.link->startAvailablePorts();
    ASSERT_TRUE(f.link->checkConnected());
    const auto port = f.link->availablePorts().front();
    EXPECT_EQ(port->readCoalescing(), std::chrono::milliseconds(20));
    f.link->setDispatchInterval(0.05);
    EXPECT_EQ(port->readCoalescing(), std::chrono::milliseconds(50));
    f.link->setDispatchInterval(5);
    EXPECT_EQ(port->readCoalescing(), std::chrono::milliseconds(100));
    f.link->setDispatchInterval(0);
    EXPECT_EQ(port->readCoalescing(), Clock::Duration::zero());
    f.link->disconnect();
}

// A headset already streaming when its port opens: the delegate hears of the opening before
// the first reading of it, so the no-contact record reaches clients ahead of any record.
TEST(HeadsetLinkTest, OpeningIsAnnouncedBeforeTheFirstBatch) {
    for (int round = 0; round < 5; ++round) {
        LinkFixture f;
        f.link->setDispatchInterval(0.0);
        std::atomic<int> connectsAtFirstBatch{-1};
        f.delegate->setOnBatch([&](std::size_t index) {
            if (index == 0) {
                connectsAtFirstBatch = static_cast<int>(f.delegate->count(Kind::Connect));
            }
        });
        auto& headset = f.addHeadset("LumoPulse-Test");
        headset.startStreaming(countingStream());
        f.runMainUntil([] { return false; }, 30ms);
        f.connectFromWorker();
        ASSERT_TRUE(f.runMainUntil([&] { return f.delegate->batches() > 0; }));
        headset.stopStreaming();
        EXPECT_EQ(connectsAtFirstBatch.load(), 1) << "round " << round;
    }
}

// Each opening an attempt makes is announced exactly once on the link's loop, whichever
// thread ran the attempt and whether or not the port already had the link as its delegate.
TEST(HeadsetLinkTest, EveryOpeningIsAnnouncedOnceOnTheLoop) {
    LinkFixture f;
    f.addHeadset("LumoPulse-Test");
    struct Step {
        const char* name;
        bool fromWorker;
    };
    const Step steps[] = {{"first opening, worker", true},
                          {"again, worker", true},
                          {"again, main thread", false},
                          {"again, worker", true}};
    std::size_t expected = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.fromWorker) {
            f.connectFromWorker();
        } else {
            f.link->startAvailablePorts();
        }
        ++expected;
        ASSERT_TRUE(f.runMainUntil([&] { return f.delegate->count(Kind::Connect) >= expected; }));
        f.runMainUntil([] { return false; }, 30ms);
        EXPECT_EQ(f.delegate->count(Kind::Connect), expected);
        for (const auto& e : f.delegate->events()) {
            if (e.kind == Kind::Connect) {
                EXPECT_EQ(e.thread, f.loopThread());
            }
        }
        EXPECT_FALSE(f.link->disconnect());
    }
    // Opening an open port is no new opening and announces nothing.
    f.link->startAvailablePorts();
    f.link->startAvailablePorts();
    f.runMainUntil([] { return false; }, 30ms);
    EXPECT_EQ(f.delegate->count(Kind::Connect), expected + 1);
}

TEST(HeadsetLinkTest, PortOrderAndRememberedDefault) {
    struct Case {
        const char* name;
        std::vector<std::string> devices;      // listed by the manager in name order
        std::optional<std::string> remembered; // "defaultSerialPort" before the attempt
        std::optional<std::string> opened;     // the port that opens, none when no port opens
        std::vector<std::string> listLines;    // "---" lines of the attempt, in order
    };
    const std::vector<Case> cases = {
        {"default second of two is tried first and the list logged twice",
         {"LumoA", "LumoB"},
         "LumoB",
         "LumoB",
         {"LumoA", "LumoB", "LumoB", "LumoA"}},
        {"default already first: list logged once",
         {"LumoA", "SorrelB"},
         "LumoA",
         "LumoA",
         {"LumoA", "SorrelB"}},
        {"every prefix is a candidate, others are not",
         {"Kerrow1", "Quorvel1", "Sorrel1", "lumoLower", "Other"},
         std::nullopt,
         "Kerrow1",
         {"Kerrow1", "Quorvel1", "Sorrel1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinkFixture f;
        for (const auto& name : c.devices) {
            f.addHeadset(name);
        }
        if (c.remembered) {
            f.defaults.setObjectForKey(PlistValue(*c.remembered),
                                       HeadsetLink::kDefaultSerialPortKey);
        }
        f.logs.clear();
        f.link->startAvailablePorts();
        ASSERT_TRUE(f.runMainUntil([&] { return f.delegate->count(Kind::Connect) == 1; }));
        EXPECT_EQ(f.delegate->events().front().name, *c.opened);
        EXPECT_EQ(f.storedDefaultPort(), *c.opened);
        std::vector<std::string> listLines;
        for (const auto& line : f.logs.lines()) {
            if (line.starts_with("---")) {
                listLines.push_back(line.substr(3));
            }
        }
        EXPECT_EQ(listLines, c.listLines);
        if (c.remembered) {
            EXPECT_EQ(f.logs.count("default port name:" + *c.remembered), 1u);
        }
        std::vector<std::string> candidates;
        for (const auto& port : f.link->availablePorts()) {
            candidates.push_back(port->name());
        }
        EXPECT_EQ(candidates,
                  std::vector<std::string>(c.listLines.end() - static_cast<long>(candidates.size()),
                                           c.listLines.end()));
    }
}

// No port opens: NoPortOpened arrives on the attempt's own thread before it returns; a remembered
// port that is not listed is forgotten (also in the file), and a locked candidate is skipped.
TEST(HeadsetLinkTest, NoPortOpenedComesOnTheCallersThread) {
    struct Case {
        const char* name;
        std::vector<std::string> devices;
        bool lockThem; // another program holds every device
    };
    const Case cases[] = {
        {"no candidate at all", {"lumoLower", "Other"}, false},
        {"every candidate fails to open", {"LumoA", "SorrelB"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinkFixture f;
        for (const auto& name : c.devices) {
            auto& headset = f.addHeadset(name);
            if (c.lockThem) {
                headset.setLocked(true);
            }
        }
        f.defaults.setObjectForKey(PlistValue("LumoGone"), HeadsetLink::kDefaultSerialPortKey);
        f.defaults.synchronize();

        std::size_t errorsBeforeReturn = 0;
        bool sameThread = false;
        std::atomic<bool> returned{false};
        std::thread worker([&] {
            f.link->startAvailablePorts();
            errorsBeforeReturn = f.delegate->count(Kind::Error, LinkError::Kind::NoPortOpened);
            for (const auto& e : f.delegate->events()) {
                sameThread = e.kind == Kind::Error && e.error == LinkError::Kind::NoPortOpened &&
                             e.thread == std::this_thread::get_id();
            }
            returned = true;
        });
        f.runMainUntil([&] { return returned.load(); }, 2s);
        worker.join();
        EXPECT_EQ(errorsBeforeReturn, 1u);
        EXPECT_TRUE(sameThread);
        EXPECT_FALSE(f.defaults.objectForKey(HeadsetLink::kDefaultSerialPortKey).has_value());
        EXPECT_FALSE(f.storedDefaultPort().has_value());
        EXPECT_FALSE(f.link->checkConnected());
        f.runMainUntil([] { return false; }, 30ms);
        EXPECT_EQ(f.delegate->count(Kind::Connect), 0u);
        // Failed opens of ports the link never opened do not reach it.
        EXPECT_EQ(f.delegate->count(Kind::Error, LinkError::Kind::PortError), 0u);
    }
}

// Connect, disconnect, connect: the close is told on the disconnecting thread before
// disconnect returns; records decoded while closed wait and go out with the next
// connection, from the same loop.
TEST(HeadsetLinkTest, ReconnectDeliversWhatWaitedFromTheSameLoop) {
    LinkFixture f;
    auto& headset = f.addHeadset("LumoPulse-Test");
    f.connectFromWorker();
    ASSERT_TRUE(f.runMainUntil([&] { return f.delegate->count(Kind::Connect) == 1; }));
    headset.send(StreamGenerator::frame(std::vector<std::uint8_t>{0x80, 0x02, 0x00, 0x01}));
    ASSERT_TRUE(f.runMainUntil([&] { return f.delegate->rawSamples().size() == 1; }));

    bool result = true;
    std::size_t disconnectsBeforeReturn = 0;
    bool onCallingThread = false;
    std::thread worker([&] {
        result = f.link->disconnect();
        disconnectsBeforeReturn = f.delegate->count(Kind::Disconnect);
        const auto events = f.delegate->events();
        onCallingThread = events.back().kind == Kind::Disconnect &&
                          events.back().thread == std::this_thread::get_id();
    });
    worker.join();
    EXPECT_FALSE(result);
    EXPECT_EQ(disconnectsBeforeReturn, 1u);
    EXPECT_TRUE(onCallingThread);
    EXPECT_FALSE(f.link->checkConnected());
    EXPECT_TRUE(f.logs.contains("PelloSerialPortManager.availablePorts = 1"));
    EXPECT_FALSE(f.link->disconnect()); // nothing open: nothing closed

    // Decoded while no port is open: kept, not delivered.
    f.onLoop([&] {
        f.link->decoder().parseByte(
            StreamGenerator::frame(std::vector<std::uint8_t>{0x80, 0x02, 0x00, 0x02}));
    });
    f.runMainUntil([] { return false; }, 100ms);
    EXPECT_EQ(f.delegate->rawSamples().size(), 1u);

    f.connectFromWorker();
    ASSERT_TRUE(f.runMainUntil([&] { return f.delegate->count(Kind::Connect) == 2; }));
    ASSERT_TRUE(f.runMainUntil([&] { return f.delegate->rawSamples().size() == 2; }));
    headset.send(StreamGenerator::frame(std::vector<std::uint8_t>{0x80, 0x02, 0x00, 0x03}));
    ASSERT_TRUE(f.runMainUntil([&] { return f.delegate->rawSamples().size() == 3; }));
    EXPECT_EQ(f.delegate->rawSamples(), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(f.delegate->batchThreads().size(), 1u);
}

// A disconnect before the first opening (another attempt closing a port this one is still
// opening) must not leave a link that decodes and never delivers.
TEST(HeadsetLinkTest, DisconnectBeforeFirstOpenStillDeliversAfterwards) {
    LinkFixture f;
    auto& headset = f.addHeadset("LumoPulse-Test");
    EXPECT_FALSE(f.link->disconnect());
    f.link->startAvailablePorts();
    ASSERT_TRUE(f.runMainUntil([&] { return f.delegate->count(Kind::Connect) == 1; }));
    headset.send(StreamGenerator::frame(std::vector<std::uint8_t>{0x80, 0x02, 0x00, 0x01}));
    ASSERT_TRUE(f.runMainUntil([&] { return f.delegate->batches() > 0; }));
    EXPECT_EQ(f.delegate->rawSamples(), std::vector<int>{1});
}

// The headset falling silent while streaming gives an Interrupt on the link's loop, and the port
// stays open; unplugging it gives the removal and then the close.
TEST(HeadsetLinkTest, SilenceAndUnplug) {
    LinkFixture f;
    auto& headset = f.addHeadset("LumoPulse-Test");
    f.link->startAvailablePorts();
    ASSERT_TRUE(f.runMainUntil([&] { return f.delegate->count(Kind::Connect) == 1; }));
    headset.startStreaming(countingStream());
    // Streamed until a silence would be noticed: a busy machine can stretch the reads of any
    // fixed time past the detector's arming.
    const auto port = f.link->availablePorts().front();
    ASSERT_TRUE(f.runMainUntil([&] { return port->watchesForSilence(); }, 10s));
    headset.stopStreaming();
    ASSERT_TRUE(f.runMainUntil(
        [&] { return f.delegate->count(Kind::Error, LinkError::Kind::Interrupt) == 1; }, 5s));
    EXPECT_TRUE(f.logs.contains("--HeardSet its powed off ,after conected"));
    for (const auto& e : f.delegate->events()) {
        if (e.kind == Kind::Error) {
            EXPECT_EQ(e.thread, f.loopThread());
        }
    }
    EXPECT_TRUE(f.link->checkConnected());

    headset.startStreaming(countingStream());
    f.runMainUntil([] { return false; }, 100ms);
    headset.stopStreaming();
    headset.unplug();
    ASSERT_TRUE(f.runMainUntil([&] { return f.delegate->count(Kind::Disconnect) == 1; }, 3s));
    std::vector<Kind> tail;
    for (const auto& e : f.delegate->events()) {
        if (e.kind == Kind::Removed || e.kind == Kind::Disconnect) {
            tail.push_back(e.kind);
            EXPECT_TRUE(e.onMainThread);
        }
    }
    EXPECT_EQ(tail, (std::vector<Kind>{Kind::Removed, Kind::Disconnect}));
    EXPECT_TRUE(f.logs.contains("--serialPortWasRemovedFromSystem"));
    EXPECT_TRUE(f.logs.contains("--Serial port LumoPulse-Test was closed"));
    EXPECT_FALSE(f.link->checkConnected());
}

// The port's last chunk can reach the link behind the removal notice that closed the port: the
// manager posts that notice from its own thread while the reader posts the chunk it read just
// before. Its readings are handed over at once, not kept for the next opening, where they would
// reach clients after the link-lost record and the new opening's no-contact record.
TEST(HeadsetLinkTest, ChunkArrivingAfterTheRemovalClosedThePortIsDeliveredAtOnce) {
    LinkFixture f;
    auto& headset = f.addHeadset("LumoPulse-Test");
    f.link->startAvailablePorts();
    ASSERT_TRUE(f.runMainUntil([&] { return f.delegate->count(Kind::Connect) == 1; }));
    headset.send(StreamGenerator::frame(std::vector<std::uint8_t>{0x80, 0x02, 0x00, 0x01}));
    ASSERT_TRUE(f.runMainUntil([&] { return f.delegate->rawSamples().size() == 1; }));
    const auto port = f.link->availablePorts().front();
    headset.unplug();
    ASSERT_TRUE(f.runMainUntil([&] { return f.delegate->count(Kind::Disconnect) == 1; }));
    ASSERT_FALSE(port->isOpen());

    // The chunk's result, told by the port's loop as the port tells it.
    f.link->serialPortDidRead(*port, ReadResult::ofData(StreamGenerator::frame(
                                         std::vector<std::uint8_t>{0x80, 0x02, 0x00, 0x02})));
    EXPECT_TRUE(f.runMainUntil([&] { return f.delegate->rawSamples().size() == 2; }, 2s))
        << "the readings wait for the next opening";
    EXPECT_EQ(f.delegate->rawSamples(), (std::vector<int>{1, 2}));
    EXPECT_FALSE(f.link->checkConnected());
}

// The link's recording holds what the headset sent, and a bare destination name lands in
// the recording's directory.
TEST(HeadsetLinkTest, RecordsTheStreamBesideTheRecording) {
    LinkFixture f;
    vantrel::relayworld::TempDir documents;
    auto& headset = f.addHeadset("LumoPulse-Test");
    f.link->startAvailablePorts();
    ASSERT_TRUE(f.runMainUntil([&] { return f.delegate->count(Kind::Connect) == 1; }));
    f.link->startRecordingWithFlag(documents.path().string(), 0);
    EXPECT_TRUE(f.link->isRecording());
    headset.startStreaming(countingStream());
    f.runMainUntil([] { return false; }, 300ms);
    const std::uint64_t sent = headset.stopStreaming();
    ASSERT_TRUE(f.runMainUntil([&] { return f.delegate->rawSamples().size() >= sent; }));
    f.link->stopRecording("2024-05-01.log");
    EXPECT_FALSE(f.link->isRecording());

    std::ifstream in(documents.path() / "2024-05-01.log");
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "Timestamp, Data Type, Value");
    std::vector<int> raw;
    while (std::getline(in, line)) {
        const auto at = line.find(", [RAW], ");
        if (at != std::string::npos) {
            raw.push_back(std::stoi(line.substr(at + 9)));
        }
    }
    EXPECT_EQ(raw, firstSamples(sent));
}

// Restarts asked from another thread while the loop decodes a stream run on the loop between
// two chunks: no row is torn or left at a stale offset (zero bytes), and the earlier files
// kept beside the last one hold every raw sample exactly once.
TEST(HeadsetLinkTest, RecordingRestartedWhileTheLoopDecodesLosesAndTearsNoRow) {
    LinkFixture f;
    vantrel::relayworld::TempDir documents;
    const auto file = documents.path() / CsvRecording::kFileName;
    auto& headset = f.addHeadset("LumoPulse-Test");
    f.link->startAvailablePorts();
    ASSERT_TRUE(f.runMainUntil([&] { return f.delegate->count(Kind::Connect) == 1; }));
    f.link->startRecordingWithFlag(documents.path().string(), 0);
    headset.startStreaming(countingStream());
    std::size_t gaps = 0;
    for (int restart = 0; restart < 20; ++restart) {
        const std::size_t before = f.delegate->rawSamples().size();
        ASSERT_TRUE(f.runMainUntil([&] { return f.delegate->rawSamples().size() > before; }));
        f.link->startRecordingWithFlag(documents.path().string(), 0);
        gaps += vantrel::relayworld::readText(file).find('\0') != std::string::npos;
    }
    const std::uint64_t sent = headset.stopStreaming();
    ASSERT_TRUE(f.runMainUntil([&] { return f.delegate->rawSamples().size() >= sent; }));
    f.link->endRecording();
    EXPECT_EQ(gaps, 0u);

    const std::regex row(R"(\d+\.\d{6}(, \[RAW\], -?\d+| , \[PQ\] , \d+|, \[(ATT|MED)\], \d+))");
    std::vector<int> raw;
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(documents.path())) {
        ++files;
        std::istringstream in(vantrel::relayworld::readText(entry.path()));
        std::string line;
        std::getline(in, line);
        EXPECT_EQ(line + "\n", CsvRecording::kHeader) << entry.path();
        while (std::getline(in, line)) {
            EXPECT_TRUE(std::regex_match(line, row)) << entry.path() << ": " << line;
            if (const auto at = line.find(", [RAW], "); at != std::string::npos) {
                raw.push_back(std::stoi(line.substr(at + 9)));
            }
        }
    }
    EXPECT_GT(files, 10u) << "most restarts keep the rows before them under a dated name";
    std::sort(raw.begin(), raw.end());
    EXPECT_EQ(raw, firstSamples(sent));
}

} // namespace
} // namespace vantrel
