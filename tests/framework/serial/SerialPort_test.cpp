#include "RecordingDelegate.h"

#include "platform/EventLoop.h"
#include "platform/ManualClock.h"
#include "platform/RunLoop.h"
#include "relayworld/TempDir.h"
#include "serial/ConnectionInterruptDetector.h"
#include "serial/SerialPort.h"
#include "support/LogCapture.h"
#include "support/Pty.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <future>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace vantrel::test {
namespace {

using namespace std::chrono_literals;

// A port on a loop of the test's own, so a test can tell the loop's thread and wait until the
// loop has handled what is due.
class SerialPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(loop.start());
        port = SerialPort::serialPortWithPath(device.linkPath().string(), dir.path());
        ASSERT_NE(port, nullptr);
        port->setEventLoop(loop);
        port->setDelegate(&delegate);
    }
    void TearDown() override {
        if (port) {
            port->close();
            port->setDelegate(nullptr);
        }
        RunLoop::main().drain();
    }
    // Returns once the loop has run everything queued before this call.
    void settle() {
        std::promise<void> done;
        loop.post([&done] { done.set_value(); });
        done.get_future().wait();
    }
    std::thread::id loopThread() {
        std::thread::id id;
        std::promise<void> done;
        loop.post([&] {
            id = std::this_thread::get_id();
            done.set_value();
        });
        done.get_future().wait();
        return id;
    }

    EventLoop loop;
    relayworld::TempDir dir;
    PtyDevice device{dir.path(), "LumoPulse-Test"};
    RecordingDelegate delegate;
    std::shared_ptr<SerialPort> port;
};

TEST_F(SerialPortTest, CreationFindsOneObjectPerDeviceWithTheCreationSettings) {
    EXPECT_EQ(port->path(), device.linkPath().string());
    EXPECT_EQ(port->name(), "LumoPulse-Test");
    EXPECT_EQ(port->description(), "LumoPulse-Test");
    EXPECT_EQ(port->baudRate(), 57600UL);
    EXPECT_EQ(port->numberOfStopBits(), 1U);
    // A pseudo-terminal always reports 8 bits without parity, so parity shows in the store only.
    port->setParity(2);
    EXPECT_EQ(port->parity(), 2U);
    port->setParity(3);
    EXPECT_EQ(port->parity(), 0U);
    EXPECT_FALSE(port->shouldEchoReceivedData() || port->usesRTSCTSFlowControl() || port->RTS() ||
                 port->DTR() || port->isOpen());
    EXPECT_EQ(SerialPort::serialPortWithPath(device.linkPath().string(), dir.path()), port);
    EXPECT_EQ(SerialPort::existingPortWithPath(port->path()), port);
    EXPECT_EQ(SerialPort::serialPortWithPath("", dir.path()), nullptr);
    EXPECT_EQ(SerialPort::serialPortWithPath((dir.path() / "tty.None").string(), dir.path()),
              nullptr);
    EXPECT_EQ(port->device().name, "LumoPulse-Test");

    // With a call-out node the port's identity is the call-out path, whichever path asked.
    PtyDevice other(dir.path(), "Sorrel");
    std::filesystem::create_symlink(other.slavePath(), dir.path() / "cu.Sorrel");
    auto viaDialin = SerialPort::serialPortWithPath(other.linkPath().string(), dir.path());
    ASSERT_NE(viaDialin, nullptr);
    EXPECT_EQ(viaDialin->path(), (dir.path() / "cu.Sorrel").string());
    EXPECT_EQ(SerialPort::serialPortWithPath(viaDialin->path(), dir.path()), viaDialin);
    EXPECT_EQ(viaDialin->device().dialinPath, other.linkPath().string());

    auto live = SerialPort::allSerialPorts();
    EXPECT_NE(std::find(live.begin(), live.end(), viaDialin), live.end());
    live.clear();
    const std::string path = viaDialin->path();
    viaDialin.reset(); // the registry holds no reference of its own
    EXPECT_EQ(SerialPort::existingPortWithPath(path), nullptr);
}

// Opened on the opening thread before any data, the data on the port's loop, closed on the
// closing thread; after a close from another thread nothing of that opening comes any more.
TEST_F(SerialPortTest, OpenedComesBeforeDataAndClosedOnTheClosingThread) {
    device.write("early");
    port->open();
    ASSERT_TRUE(port->isOpen());
    EXPECT_GT(port->fileDescriptor(), 0);
    port->open(); // already open: nothing happens
    ASSERT_TRUE(delegate.waitForBytes(5));
    device.write("more bytes");
    ASSERT_TRUE(delegate.waitForBytes(15));
    EXPECT_EQ(delegate.received(), "earlymore bytes");

    const auto events = delegate.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().what, "opened");
    EXPECT_EQ(events.front().thread, std::this_thread::get_id());
    EXPECT_EQ(delegate.count("opened"), 1U);
    const auto loopId = loopThread();
    for (const auto& e : events) {
        if (e.what == "data") {
            EXPECT_EQ(e.thread, loopId);
        }
    }

    std::thread::id closer;
    bool closed = false;
    std::size_t eventsAtClose = 0;
    std::thread([&] {
        closer = std::this_thread::get_id();
        closed = port->close();
        eventsAtClose = delegate.events().size();
    }).join();
    EXPECT_TRUE(closed);
    EXPECT_FALSE(port->isOpen());
    EXPECT_EQ(port->fileDescriptor(), 0);
    ASSERT_EQ(delegate.count("closed"), 1U);
    EXPECT_EQ(delegate.events().back().thread, closer);
    device.write("after the close");
    EXPECT_TRUE(port->close()); // closed already: true, no notice
    settle();
    EXPECT_EQ(delegate.events().size(), eventsAtClose);
    EXPECT_EQ(delegate.kinds(), (std::vector<std::string>{"opened", "closed"}));

    // Reopening works and reads once again: each byte arrives exactly once.
    port->open();
    device.write("again");
    ASSERT_TRUE(delegate.waitForBytes(35));
    settle();
    EXPECT_EQ(delegate.received(), "earlymore bytesafter the closeagain");
}

// The removal is told where it was seen and the close follows it there at once, with no trip
// through another queue; a port without a delegate closes at once too. Told on the loop (the
// device list's queue in the programs), it is told there.
TEST_F(SerialPortTest, RemovalIsToldWhereItWasSeenAndTheCloseFollowsAtOnce) {
    port->open();
    ASSERT_TRUE(delegate.waitFor("opened"));
    port->cleanupAfterSystemRemoval();
    EXPECT_FALSE(port->isOpen()) << "closed when the removal handling returns";
    EXPECT_EQ(delegate.kinds(), (std::vector<std::string>{"opened", "removed", "closed"}));
    for (const auto& e : delegate.events()) {
        EXPECT_EQ(e.thread, std::this_thread::get_id()) << e.what;
    }

    port->open();
    ASSERT_TRUE(delegate.waitFor("opened", 2));
    std::promise<bool> closedThere;
    loop.post([&] {
        port->cleanupAfterSystemRemoval();
        closedThere.set_value(!port->isOpen());
    });
    EXPECT_TRUE(closedThere.get_future().get());
    const auto events = delegate.events();
    ASSERT_EQ(events.size(), 6U);
    EXPECT_EQ(events[4].what, "removed");
    EXPECT_EQ(events[5].what, "closed");
    EXPECT_EQ(events[4].thread, loopThread());
    EXPECT_EQ(events[5].thread, loopThread());

    port->open();
    port->setDelegate(nullptr);
    port->cleanupAfterSystemRemoval();
    EXPECT_FALSE(port->isOpen());
}

TEST_F(SerialPortTest, OpenIsExclusive) {
    const int other = ::open(device.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    LogCapture log;
    port->open();
    EXPECT_FALSE(port->isOpen());
    ASSERT_TRUE(delegate.waitFor("error"));
    const auto error = delegate.events().front();
    EXPECT_EQ(error.errorCode, EBUSY);
    EXPECT_EQ(error.errorPath, port->path());
    EXPECT_EQ(error.description, std::system_category().message(EBUSY));
    EXPECT_TRUE(log.contains("in use by another program"));
    ::close(other);

    port->open();
    ASSERT_TRUE(port->isOpen());
    const int late = ::open(device.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (late >= 0) { // root passes TIOCEXCL; the lock still keeps it out
        EXPECT_NE(::flock(late, LOCK_EX | LOCK_NB), 0);
        ::close(late);
    } else {
        EXPECT_EQ(errno, EBUSY);
    }
    ASSERT_TRUE(delegate.waitFor("opened"));
    EXPECT_EQ(delegate.count("error"), 1U); // no modem lines on a pty: no error notice
}

TEST_F(SerialPortTest, LineSettingsAsTheDeviceReportsThem) {
    port->open();
    ASSERT_TRUE(port->isOpen());
    termios t = device.slaveAttributes();
    EXPECT_EQ(cfgetospeed(&t), speed_t(B57600));
    EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0U);
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL | HUPCL), tcflag_t(CREAD | CLOCAL | HUPCL));
    EXPECT_EQ(t.c_lflag & (ICANON | ISIG | ECHO), 0U);
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 2);

    struct Case {
        const char* what;
        std::function<void()> set;
        std::function<bool(const termios&)> holds;
    };
    const Case cases[] = {
        {"baud 115200 at once", [&] { port->setBaudRate(115200); },
         [](const termios& a) { return cfgetospeed(&a) == B115200; }},
        {"two stop bits", [&] { port->setNumberOfStopBits(2); },
         [](const termios& a) { return (a.c_cflag & CSTOPB) != 0; }},
        {"zero stop bits is one", [&] { port->setNumberOfStopBits(0); },
         [](const termios& a) { return (a.c_cflag & CSTOPB) == 0; }},
        {"echo", [&] { port->setShouldEchoReceivedData(true); },
         [](const termios& a) { return (a.c_lflag & ECHO) != 0; }},
    };
    for (const auto& c : cases) {
        c.set();
        EXPECT_TRUE(c.holds(device.slaveAttributes())) << c.what;
    }
    // A pseudo-terminal always reports 8 bits without parity, so parity shows in the store only.
    port->setParity(2);
    EXPECT_EQ(port->parity(), 2U);
    port->setParity(3);
    EXPECT_EQ(port->parity(), 0U);
    RunLoop::main().runFor(20ms);
    EXPECT_EQ(delegate.kinds(), (std::vector<std::string>{"opened"})); // no notice for these

    LogCapture log;
    port->setBaudRate(12345);
    EXPECT_EQ(log.count("Unable to set options on LumoPulse-Test: -1"), 1U);
    const termios after = device.slaveAttributes();
    EXPECT_EQ(cfgetospeed(&after), speed_t(B115200));
}

TEST_F(SerialPortTest, FlowControlChangeReopensAnOpenPort) {
    port->open();
    ASSERT_TRUE(delegate.waitFor("opened"));
    port->setUsesRTSCTSFlowControl(true);
    EXPECT_TRUE(port->isOpen());
    EXPECT_NE(device.slaveAttributes().c_cflag & CRTSCTS, 0U);
    ASSERT_TRUE(delegate.waitFor("opened", 2));
    EXPECT_EQ(delegate.kinds(), (std::vector<std::string>{"opened", "closed", "opened"}));

    port->close();
    const auto before = delegate.kinds().size();
    port->setUsesRTSCTSFlowControl(false); // closed port: only stored
    EXPECT_FALSE(port->isOpen());
    EXPECT_EQ(delegate.kinds().size(), before);
}

// The loop writes what the device takes and waits for it to take the rest; the bytes go out
// whole and in order, and a close drops what is left.
TEST_F(SerialPortTest, SendQueuesWhatTheDeviceCannotTakeYetAndDropsItAtClose) {
    EXPECT_FALSE(port->sendData(std::string_view("closed")));
    EXPECT_EQ(port->pendingOutputSize(), 0U);

    port->open();
    ASSERT_TRUE(port->sendData(std::string_view("hello")));
    EXPECT_EQ(device.read(5, 2s), "hello");

    // Far more than the line holds: the device takes part, the rest waits in the port.
    std::string big(1 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>('a' + i % 26);
    }
    ASSERT_TRUE(port->sendData(std::string_view(big)));
    ASSERT_TRUE(delegate.until([&] { return port->pendingOutputSize() < big.size(); }));
    settle();
    ASSERT_GT(port->pendingOutputSize(), 0U);
    EXPECT_TRUE(port->sendData(std::string_view("TAIL")));

    const std::string received = device.read(big.size() + 4, 10s);
    EXPECT_TRUE(received == big + "TAIL") << "bytes out of order or lost";
    EXPECT_TRUE(delegate.until([&] { return port->pendingOutputSize() == 0; }));

    ASSERT_TRUE(port->sendData(std::string_view(big)));
    ASSERT_TRUE(delegate.until([&] { return port->pendingOutputSize() < big.size(); }));
    port->close();
    EXPECT_EQ(port->pendingOutputSize(), 0U);
    EXPECT_EQ(delegate.count("error"), 0U);
}

TEST(ConnectionInterruptDetectorTest, CountsStreaksAndSilences) {
    // D: a cycle with data, S: an empty wait; the positions (0-based) that give a notice.
    struct Case {
        std::string cycles;
        std::vector<std::size_t> notices;
    };
    const auto rep = [](char c, int n) { return std::string(static_cast<std::size_t>(n), c); };
    const Case cases[] = {
        {rep('S', 30), {}},
        {rep('D', 19) + rep('S', 30), {}},
        {rep('D', 20) + rep('S', 30), {24}},
        {rep('D', 40) + rep('S', 5), {44}},
        {rep('D', 20) + rep('S', 4) + "D" + rep('S', 30), {}},
        {rep('D', 20) + rep('S', 5) + rep('D', 19) + rep('S', 10), {24}},
        {rep('D', 20) + rep('S', 5) + rep('D', 20) + rep('S', 5), {24, 49}},
    };
    for (const auto& c : cases) {
        ConnectionInterruptDetector detector;
        std::vector<std::size_t> fired;
        for (std::size_t i = 0; i < c.cycles.size(); ++i) {
            if (detector.cycle(c.cycles[i] == 'D')) {
                fired.push_back(i);
            }
        }
        EXPECT_EQ(fired, c.notices) << c.cycles;
    }
}

// The port on a manual clock: each step is one real reader cycle on a real pty.
class ReaderStepTest : public SerialPortTest {
protected:
    void SetUp() override {
        SerialPortTest::SetUp();
        port->setClock(clock);
        port->open();
        ASSERT_TRUE(port->isOpen());
        settle();
    }
    void TearDown() override {
        port->close();
        SerialPortTest::TearDown();
    }
    // Runs the cycles ('D' data, 'S' an empty 100 ms wait) and returns the timeout count.
    std::size_t run(const std::string& cycles) {
        for (char c : cycles) {
            if (c == 'D') {
                const auto bytes = delegate.received().size();
                device.write("x");
                EXPECT_TRUE(delegate.waitForBytes(bytes + 1));
            } else {
                clock.advance(100ms);
            }
            settle();
        }
        return delegate.count("timeout");
    }

    ManualClock clock;
};

TEST_F(ReaderStepTest, TimeoutAtTheFifthEmptyWaitAfterTwentyDataCycles) {
    const auto rep = [](char c, int n) { return std::string(static_cast<std::size_t>(n), c); };
    EXPECT_EQ(run(rep('D', 19) + rep('S', 10)), 0U);
    EXPECT_EQ(run(rep('D', 20) + rep('S', 4)), 0U);
    EXPECT_EQ(run("S"), 1U);
    EXPECT_EQ(run(rep('S', 10)), 1U);
    EXPECT_EQ(run(rep('D', 20) + rep('S', 4) + "D" + rep('S', 10)), 1U);
    EXPECT_EQ(run(rep('D', 19) + rep('S', 10)), 1U) << "a new notice needs 20 new data cycles";
    EXPECT_EQ(run(rep('D', 20) + rep('S', 5)), 2U);
    EXPECT_EQ(delegate.received().size(), 19U * 2 + 20 * 3 + 1);
    EXPECT_EQ(delegate.count("error"), 0U);
}

// With a hold the port takes the bytes that gathered during it in one read, and each cycle,
// hold included, still lasts at most 100 ms, so silence gives the timeout at the fifth empty
// wait, half a second after the last read, as without a hold. But the detector counts reads:
// a stream is held only once twenty reads in a row found data. Held from its first byte, a
// stream that began or came back after a gap needed twenty holds (0.4 s at 20 ms) before a
// silence would be noticed, and a headset switched off within them was never reported.
TEST_F(SerialPortTest, HoldGathersOnlyAStreamTheDetectorWatches) {
    ManualClock clock;
    port->setClock(clock);
    port->setReadCoalescing(20ms);
    port->open();
    settle();
    const auto chunks = [&] {
        std::vector<std::string> out;
        for (const auto& e : delegate.events()) {
            if (e.what == "data") {
                out.push_back(e.data);
            }
        }
        return out;
    };
    // Twenty arrivals, each read as it comes, without the clock moving.
    const auto streamReadAtOnce = [&](const std::string& when) {
        for (std::size_t arrival = 1; arrival <= 20; ++arrival) {
            const auto before = chunks().size();
            device.write("x");
            ASSERT_TRUE(delegate.until([&] { return chunks().size() == before + 1; }, 2s))
                << "arrival " << arrival << " " << when << " waited for a hold";
            settle();
        }
    };
    // The silence after a read: the hold's end, then empty waits, the first 80 ms long.
    const auto silence = [&](int emptyWaits) {
        clock.advance(20ms);
        settle();
        for (int empty = 1; empty <= emptyWaits; ++empty) {
            clock.advance(empty == 1 ? 80ms : 100ms);
            settle();
        }
    };

    ASSERT_NO_FATAL_FAILURE(streamReadAtOnce("after the opening"));
    EXPECT_EQ(chunks(), std::vector<std::string>(20, "x"));

    // Steady now: what arrives during a hold waits for its end and comes in one read.
    device.write("b");
    device.write("c");
    std::this_thread::sleep_for(20ms);
    settle();
    EXPECT_EQ(chunks().size(), 20U) << "nothing is read during the hold";
    clock.advance(20ms);
    settle();
    EXPECT_EQ(chunks().back(), "bc");

    // A gap of one empty wait, and the stream comes back for twenty arrivals.
    silence(1);
    ASSERT_NO_FATAL_FAILURE(streamReadAtOnce("after the gap"));

    // Switched off right after: noticed half a second after the last read.
    silence(4);
    EXPECT_EQ(delegate.count("timeout"), 0U) << "four empty waits: 400 ms after the last read";
    clock.advance(100ms);
    settle();
    EXPECT_EQ(delegate.count("timeout"), 1U) << "the fifth, 500 ms after it";
    port->close();
}

// The port checks the modem lines of a device that has them each time the loop handles it: a
// pin change is stored at once, and a device that is gone gives the error, then the removal,
// then the close, all on the loop.
TEST_F(SerialPortTest, PinCheckStoresChangesAndReportsADeviceGone) {
    std::atomic<int> lines{0};
    std::atomic<int> error{0};
    std::atomic<int> checks{0};
    port->setModemLinesReader([&](int, int& out) {
        ++checks;
        out = lines.load();
        return error.load();
    });
    port->open();
    ASSERT_TRUE(delegate.waitFor("opened"));
    lines.store(TIOCM_CTS | TIOCM_CD);
    // Stored by the loop's check itself: nothing else runs for it.
    ASSERT_TRUE(RecordingDelegate::until([&] { return port->CTS() && port->DCD(); }));
    EXPECT_FALSE(port->DSR());
    EXPECT_GE(checks.load(), 1);

    error.store(ENXIO);
    device.write("x"); // the loop handles the port at once
    ASSERT_TRUE(delegate.waitFor("closed"));
    const auto kinds = delegate.kinds();
    ASSERT_GE(kinds.size(), 3U);
    EXPECT_EQ(std::vector<std::string>(kinds.end() - 3, kinds.end()),
              (std::vector<std::string>{"error", "removed", "closed"}));
    const auto events = delegate.events();
    const auto gone =
        std::find_if(events.begin(), events.end(), [](const auto& e) { return e.what == "error"; });
    ASSERT_NE(gone, events.end());
    EXPECT_EQ(gone->errorCode, ENXIO);
    EXPECT_EQ(gone->errorPath, port->path());
    for (auto e = gone; e != events.end(); ++e) {
        EXPECT_EQ(e->thread, loopThread()) << e->what;
    }
    EXPECT_FALSE(port->isOpen());
}

TEST_F(SerialPortTest, SilenceAfterAStreamGivesOneTimeoutOnTheRealClock) {
    port->open();
    // The detector arms on the last 20 reads before the silence, all with data: written
    // 10 ms apart, a busy machine rarely stretches one gap past an empty 100 ms wait.
    for (int i = 0; i < 60; ++i) {
        device.write("x");
        std::this_thread::sleep_for(10ms);
    }
    LogCapture log;
    const auto silenceStart = std::chrono::steady_clock::now();
    ASSERT_TRUE(delegate.waitFor("timeout", 1, 3s));
    EXPECT_GE(std::chrono::steady_clock::now() - silenceStart, 400ms);
    RunLoop::main().runFor(700ms);
    EXPECT_EQ(delegate.count("timeout"), 1U);
    EXPECT_EQ(log.count("No bytes from LumoPulse-Test for 500 ms after a steady stream: it fell "
                        "silent"),
              1U);
}

// A pseudo-terminal whose other end closed reads end of file (older kernels: fails with EIO),
// as a device that is gone does: one result per 100 ms cycle, told in the log once and as what
// it is, never as silence.
TEST_F(SerialPortTest, TheOtherEndGoneIsToldAsSuchOncePerCycleWithoutSpinning) {
    port->open();
    ASSERT_TRUE(delegate.waitFor("opened"));
    LogCapture log;
    device.closeMaster();
    const auto gone = [&] { return delegate.count("end of file") + delegate.count("read error"); };
    ASSERT_TRUE(delegate.until([&] { return gone() >= 2; }));
    RunLoop::main().runFor(500ms);
    EXPECT_EQ(delegate.count("error"), 0U);
    EXPECT_EQ(delegate.count("timeout"), 0U);
    EXPECT_LE(gone(), 10U) << "one result per 100 ms cycle at most";
    EXPECT_TRUE(delegate.count("end of file") == 0 || delegate.count("read error") == 0);
    for (const auto& e : delegate.events()) {
        if (e.what == "read error") {
            EXPECT_EQ(e.errorCode, EIO);
        }
    }
    EXPECT_EQ(log.count("End of file on LumoPulse-Test: the other end hung up") +
                  log.count("Cannot read LumoPulse-Test: Input/output error"),
              1U);
    EXPECT_FALSE(log.contains("fell silent"));
    EXPECT_TRUE(port->isOpen()) << "the delegate decides when to close";
    EXPECT_TRUE(port->close());
}

} // namespace
} // namespace vantrel::test
