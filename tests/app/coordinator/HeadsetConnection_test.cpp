// Headset connection control: connection requests by node kind, retries, losing the headset,
// and the last client's departure.

#include "CoordinatorFixture.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <latch>

namespace relay::test {
namespace {

using namespace std::chrono_literals;

std::size_t countOf(const std::vector<std::string>& calls, const std::string& call) {
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
}

// A call that is absent yields the size of the list. An order check with EXPECT_LT thus fails when
// the earlier call is missing, while the later one has to be awaited beforehand, as the tests do
// with wasTold.
std::size_t indexOf(const std::vector<std::string>& calls, const std::string& call) {
    return static_cast<std::size_t>(std::find(calls.begin(), calls.end(), call) - calls.begin());
}

class HeadsetConnection : public CoordinatorFixture {};

// Holds a loop in one of its handlers until opened, at the latest when it goes.
class LoopGate {
public:
    explicit LoopGate(vantrel::EventLoop& loop) {
        loop.post([this, go = open_.get_future().share()] {
            held_.store(true);
            go.wait();
        });
    }
    ~LoopGate() { open(); }
    LoopGate(const LoopGate&) = delete;
    LoopGate& operator=(const LoopGate&) = delete;

    bool held() const { return held_.load(); }
    void open() {
        if (!opened_.exchange(true)) {
            open_.set_value();
        }
    }

private:
    std::promise<void> open_;
    std::atomic<bool> held_{false};
    std::atomic<bool> opened_{false};
};

TEST_F(HeadsetConnection, FirstClientWithMobileNodeConnectsAtOnceAndGetsTheNoContactRecord) {
    auto& headset = addHeadset("LumoPulseMobile-T");
    startRelay();
    auto configured = connectClient(true, false);

    // Opened at once, and the no-contact record comes with the opening; connected only with
    // the first reading.
    ASSERT_TRUE(runMainUntil([&] { return app->headsetPortName() == "LumoPulseMobile-T"; }));
    EXPECT_EQ(configured->receive(kNoContactRecord.size()), kNoContactRecord);
    runMainFor(100ms);
    EXPECT_EQ(app->relayStatus(), RelayStatusConnecting);
    EXPECT_FALSE(wasTold("image status_connected"));
    headset.startStreaming({});
    ASSERT_TRUE(runMainUntil([&] { return wasTold("image status_connected"); }));
    headset.stopStreaming();
    const auto calls = front.calls();
    EXPECT_LT(indexOf(calls, "image hourglass.png"), indexOf(calls, "image status_connected"));
    EXPECT_EQ(kNoContactRecord.size(), 176u);
    EXPECT_TRUE(app->retryPaused()) << "the worker stays paused";
    EXPECT_TRUE(app->headsetRequested());
    EXPECT_EQ(app->clientCount(), 1);
    EXPECT_EQ(app->headsetPortName(), "LumoPulseMobile-T");
    EXPECT_EQ(defaults.stringForKey("defaultPortName").value_or(""), "LumoPulseMobile-T");
    EXPECT_TRUE(link->checkConnected());
    EXPECT_EQ(logs.count("--->200----data:" + std::string(kNoContactRecord)), 1u);

    // A second client while connected: counted, but no new attempt and no new record.
    auto second = connectClient(false);
    runMainFor(200ms);
    EXPECT_EQ(app->clientCount(), 2);
    EXPECT_EQ(configured->readFor(150ms).substr(0, kNoContactRecord.size()), kNoContactRecord);
    EXPECT_EQ(configured->received().find(kNoContactRecord, 1), std::string::npos);
    EXPECT_EQ(second->readFor(150ms), "");
    EXPECT_EQ(logs.count("reset default port name:LumoPulseMobile-T"), 1u);
}

// The opening's no-contact record goes to the clients configured by then. A client whose
// configuration the relay reads a moment later, before the first reading, gets it then, once;
// one configured after the first reading gets none.
TEST_F(HeadsetConnection, AClientConfiguredAfterTheOpeningGetsTheNoContactRecordOnceBeforeData) {
    auto& headset = addHeadset("LumoPulseMobile-T");
    startRelay();
    auto early = connectClient(false);
    ASSERT_TRUE(runMainUntil([&] { return app->headsetPortName() == "LumoPulseMobile-T"; }));
    ASSERT_TRUE(runMainUntil(
        [&] { return logs.count("--->200----data:" + std::string(kNoContactRecord)) == 1; }));

    ASSERT_TRUE(early->configure(true));
    EXPECT_EQ(early->receive(kNoContactRecord.size()), kNoContactRecord);
    ASSERT_TRUE(early->configure(true)); // said again: no second record
    headset.startStreaming({});
    const auto hasRaw = [](const std::string& bytes) {
        return bytes.find("\"rawEeg\"") != std::string::npos;
    };
    ASSERT_TRUE(early->readUntil(hasRaw, 10s)) << early->received();
    ASSERT_TRUE(runMainUntil([&] { return wasTold("image status_connected"); }));
    EXPECT_EQ(early->received().find(kNoContactRecord, 1), std::string::npos) << early->received();

    auto late = connectClient(true, true);
    ASSERT_TRUE(late->readUntil(hasRaw, 10s)) << late->received();
    headset.stopStreaming();
    EXPECT_EQ(late->received().find(kNoContactRecord), std::string::npos) << late->received();
    EXPECT_EQ(logs.count("--->200----data:" + std::string(kNoContactRecord)), 1u);
}

// Two clients arriving together make two connection requests; the second must find the
// headset the first opened, not close it and open it again (its clients would see a
// link-lost record before any reading).
TEST_F(HeadsetConnection, ClientsArrivingTogetherOpenTheHeadsetOnce) {
    addHeadset("LumoPulseMobile-T");
    startRelay();
    auto first = connectClient(true, true);
    auto second = connectClient(true, true);
    ASSERT_TRUE(runMainUntil([&] { return app->headsetPortName() == "LumoPulseMobile-T"; }));
    app->closeHeadsetPort();
    ASSERT_TRUE(runMainUntil([&] { return !link->checkConnected(); }));
    // The worker stays paused, so each of the next requests makes an attempt of its own.
    logs.clear();
    first->clear();
    second->clear();
    // Both arrivals' requests at the same moment, each handed to the loop from a thread of
    // its own.
    std::latch start(2);
    auto request = [&] {
        start.arrive_and_wait();
        onLoop([&] { app->requestHeadset(); });
    };
    std::thread a(request);
    std::thread b(request);
    a.join();
    b.join();
    runMainFor(300ms);
    EXPECT_TRUE(link->checkConnected());
    EXPECT_EQ(logs.count("--Serial port LumoPulseMobile-T was closed"), 0u)
        << "one request closed the port the other had just opened";
}

TEST_F(HeadsetConnection, PortNamedLumoPulseWaitsAndTurnsConnectedWithTheFirstReadings) {
    auto& headset = addHeadset("LumoPulse");
    startRelay();
    auto client = connectClient(true, false);

    ASSERT_TRUE(runMainUntil(
        [&] { return link->checkConnected() && app->headsetPortName() == "LumoPulse"; }));
    runMainFor(200ms);
    EXPECT_EQ(app->relayStatus(), RelayStatusConnecting);
    EXPECT_FALSE(wasTold("image status_connected"));
    EXPECT_EQ(client->readFor(150ms), "") << "no no-contact record for this port";

    headset.startStreaming({});
    ASSERT_TRUE(runMainUntil([&] { return wasTold("image status_connected"); }, 4s));
    EXPECT_TRUE(receiveWhileRunning(*client, [](const std::string& text) {
        return text.find("\"poorSignalLevel\":0}\r\n") != std::string::npos;
    }));

    // This node makes every request pause 0.1 s before its attempt; the loop goes on
    // meanwhile, the attempt left to the pause's end.
    app->closeHeadsetPort();
    ASSERT_TRUE(runMainUntil([&] { return !link->checkConnected(); }));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(onLoop([&] {
        app->requestHeadset();
        return link->checkConnected();
    })) << "the request held the loop for its pause";
    ASSERT_TRUE(runMainUntil([&] { return link->checkConnected(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
}

TEST_F(HeadsetConnection, OtherHeadsetModelsGetNoAttemptAndTheTimerDoesNothing) {
    addHeadset("Sorrel-1");
    addHeadset("Kerrow-2");
    startRelay();
    auto client = connectClient(true, true);
    runMainFor(300ms);

    EXPECT_FALSE(app->headsetRequested());
    EXPECT_FALSE(link->checkConnected());
    EXPECT_FALSE(logs.contains("reset default port name:"));
    EXPECT_FALSE(wasTold("image hourglass.png"));

    // Even a running worker makes no attempt while no request reached its attempt.
    app->reconnectClick();
    ASSERT_TRUE(waitUntil([&] { return onLoop([&] { return app->hasAutoConnectTimer(); }); }));
    advanceRetry();
    advanceRetry();
    runMainFor(200ms);
    EXPECT_FALSE(app->retryPaused());
    EXPECT_FALSE(link->checkConnected());
    EXPECT_EQ(countOf(front.calls(), "image hourglass.png"), 1u) << "only the command's own";
}

// A headset another program holds: the failure names the holder once; the retries go on
// every period with the failure kept shown (no hourglass, the reconnect entry offered) until
// an opening brings readings.
TEST_F(HeadsetConnection, FailedAttemptRetriesQuietlyEveryPeriodUntilReadingsCome) {
    auto& headset = addHeadset("LumoPulseMobile-T");
    headset.setLocked(true);
    startRelay();
    auto client = connectClient(true, false);

    ASSERT_TRUE(runMainUntil([&] { return app->errorCount() == 1 && !app->retryPaused(); }));
    ASSERT_TRUE(runMainUntil([&] { return wasTold("image exclamation_red.png"); }));
    EXPECT_TRUE(wasTold("reconnect shown"));
    EXPECT_EQ(app->relayStatus(), RelayStatusFailed);
    ASSERT_TRUE(waitUntil([&] { return onLoop([&] { return app->hasAutoConnectTimer(); }); }));

    // With this model present every failure is acted on, each the same one.
    const auto failed = front.calls().size();
    for (int attempt = 2; attempt <= 3; ++attempt) {
        advanceRetry();
        ASSERT_TRUE(runMainUntil([&] { return app->errorCount() == attempt; }));
    }
    runMainFor(50ms);
    EXPECT_FALSE(wasTold("image hourglass.png", failed));
    EXPECT_FALSE(wasTold("reconnect hidden", failed));
    EXPECT_EQ(logs.count("Retrying the headset connection"), 2u);

    std::ifstream comm("/proc/self/comm");
    std::string self;
    std::getline(comm, self);
    const std::string holder = self + " (process " + std::to_string(::getpid()) + ")";
    const std::string path = (devices.path() / "tty.LumoPulseMobile-T").string();
    EXPECT_EQ(logs.count("Cannot open " + path + ": the device is in use by " + holder), 1u);
    const auto notices = front.notifications();
    ASSERT_EQ(countOf(front.calls(), "notification connectDisconnect"), 1u);
    const auto warning = std::find_if(notices.begin(), notices.end(), [](const auto& n) {
        return n.identifier == std::optional<std::string>("connectDisconnect");
    });
    EXPECT_NE(warning->description.find(holder), std::string::npos) << warning->description;
    EXPECT_EQ(app->headsetFailureText(),
              "Cannot open " + path + ": the device is in use by " + holder);
    EXPECT_TRUE(wasTold("headset Headset: " + path + " is in use by " + holder));

    headset.setLocked(false);
    const auto mark = front.calls().size();
    advanceRetry();
    ASSERT_TRUE(runMainUntil([&] { return app->headsetPortName() == "LumoPulseMobile-T"; }));
    EXPECT_TRUE(app->retryPaused()) << "a success pauses the worker";
    EXPECT_EQ(client->receive(kNoContactRecord.size()), kNoContactRecord);
    runMainFor(50ms);
    EXPECT_EQ(app->relayStatus(), RelayStatusFailed) << "an open port is no reading yet";
    headset.startStreaming({});
    ASSERT_TRUE(runMainUntil([&] { return wasTold("image status_connected", mark); }));
    EXPECT_FALSE(wasTold("image hourglass.png", mark));
    EXPECT_EQ(app->headsetFailureText(), "");

    // Paused: later periods make no attempt.
    advanceRetry();
    runMainFor(100ms);
    EXPECT_EQ(logs.count("Retrying the headset connection"), 3u);
}

// Clients arriving while the headset is away: the first's attempt fails and its handling
// resumes the worker, then the next arrival's request comes. That request must leave the
// worker retrying; paused with no attempt of the request's own, nothing would try the
// headset again and the clients would wait for ever.
TEST_F(HeadsetConnection, ARequestWhileTheWorkerRetriesLeavesItRetrying) {
    auto& headset = addHeadset("LumoPulseMobile-T");
    headset.setLocked(true);
    startRelay();
    auto first = connectClient(true, true);
    ASSERT_TRUE(runMainUntil([&] { return app->errorCount() == 1 && !app->retryPaused(); }));
    ASSERT_TRUE(waitUntil([&] { return onLoop([&] { return app->hasAutoConnectTimer(); }); }));

    headset.setLocked(false);
    onLoop([&] { app->requestHeadset(); });
    EXPECT_FALSE(app->retryPaused()) << "the request paused the retries";
    advanceRetry();
    // The tick's opening pauses the worker.
    ASSERT_TRUE(runMainUntil([&] { return link->checkConnected() && app->retryPaused(); }));
    EXPECT_TRUE(receiveWhileRunning(*first, [](const std::string& text) {
        return text.find(kNoContactRecord) != std::string::npos;
    }));
}

// A client can arrive between the listener's start and the worker's making (under socket
// activation it is waiting before the relay starts): with no worker to retry, its request must
// make the attempt itself, and a failure that came first must not be forgotten by the worker.
TEST_F(HeadsetConnection, AClientArrivingBeforeTheWorkerExistsGetsTheHeadset) {
    addHeadset("LumoPulseMobile-T");
    startRelay(true, false);
    auto client = connectClient(true, true);
    ASSERT_TRUE(waitUntil([&] { return app->headsetRequested(); }))
        << "the arrival made no request";
    app->createRetryTimer();
    ASSERT_TRUE(runMainUntil([&] { return link->checkConnected(); }))
        << "the request left the attempt to a worker that did not exist yet";
    EXPECT_TRUE(receiveWhileRunning(*client, [](const std::string& text) {
        return text.find(kNoContactRecord) != std::string::npos;
    }));
}

// A node that appears while the worker retries is tried at once, not a period later.
TEST_F(HeadsetConnection, ANodeAppearingWhileTheWorkerRetriesIsTriedAtOnce) {
    auto& away = addHeadset("LumoPulseMobile-A");
    away.setLocked(true);
    startRelay();
    auto client = connectClient(true, true);
    ASSERT_TRUE(runMainUntil([&] { return app->errorCount() == 1 && !app->retryPaused(); }));
    ASSERT_TRUE(waitUntil([&] { return onLoop([&] { return app->hasAutoConnectTimer(); }); }));

    addHeadset("LumoPulseMobile-B");
    ASSERT_TRUE(runMainUntil([&] { return app->headsetPortName() == "LumoPulseMobile-B"; }))
        << "the manual clock never reached the next period";
    EXPECT_TRUE(link->checkConnected());
}

TEST_F(HeadsetConnection, LaterErrorsAreIgnoredWithoutAMobileNode) {
    auto& headset = addHeadset("LumoPulse");
    headset.setLocked(true);
    startRelay();
    auto client = connectClient(true, false);
    ASSERT_TRUE(runMainUntil([&] { return app->errorCount() == 1 && !app->retryPaused(); }));
    ASSERT_TRUE(waitUntil([&] { return onLoop([&] { return app->hasAutoConnectTimer(); }); }));

    const auto errorLine =
        std::string("----------------accessoryError---------------------- errorCode=2,cont=0");
    const auto mark = front.calls().size();
    advanceRetry();
    ASSERT_TRUE(runMainUntil([&] { return logs.count(errorLine) == 2; }));
    runMainFor(100ms);
    EXPECT_EQ(app->errorCount(), 1) << "only the log line";
    EXPECT_EQ(app->relayStatus(), RelayStatusFailed) << "the failure being retried stays shown";
    EXPECT_EQ(callsSince(mark), std::vector<std::string>{}) << "the tick shows nothing";
}

// A headset switched off behind a port that still opens: connected means readings arrive.
// An opening without a reading within 5 s is a failed attempt, told once; the retries go on
// with the failure shown until readings come.
TEST_F(HeadsetConnection, PortThatOpensButSendsNothingIsAFailedAttemptRetriedQuietly) {
    auto& headset = addHeadset("LumoPulseMobile-T");
    startRelay();
    auto client = connectClient(true, true);
    ASSERT_TRUE(runMainUntil([&] { return app->headsetPortName() == "LumoPulseMobile-T"; }));
    EXPECT_EQ(client->receive(kNoContactRecord.size()), kNoContactRecord) << "at the opening";
    // The wait is measured from its start on the loop.
    const std::string waiting = "Waiting for the first reading of LumoPulseMobile-T";
    ASSERT_TRUE(runMainUntil([&] { return logs.count(waiting) == 1; }));

    clock.advance(4900ms);
    runMainFor(50ms);
    EXPECT_TRUE(link->checkConnected());
    EXPECT_EQ(app->relayStatus(), RelayStatusConnecting);
    clock.advance(100ms);
    ASSERT_TRUE(runMainUntil(
        [&] { return !link->checkConnected() && wasTold("image exclamation_red.png"); }));
    const std::string missed =
        "No readings from LumoPulseMobile-T within 5 s of its opening: the headset is switched "
        "off, out of range or not sending";
    EXPECT_EQ(app->headsetFailureText(), missed);
    const std::string missedLine = "headset Headset: no readings from LumoPulseMobile-T";
    EXPECT_TRUE(wasTold(missedLine));
    EXPECT_TRUE(receiveWhileRunning(*client, [](const std::string& text) {
        return text.find(disconnectMsg) != std::string::npos;
    }));

    const std::string opened = "--Serial port LumoPulseMobile-T was opened";
    const std::string closed = "--Serial port LumoPulseMobile-T was closed";
    const auto failed = front.calls().size();
    // Each miss resumes the worker, which retries at once, or a period later when the miss came
    // while the tick that made the opening was still running.
    ASSERT_TRUE(waitUntil([&] { return onLoop([&] { return app->hasAutoConnectTimer(); }); }));
    const auto retriedTo = [&](std::size_t openings) {
        for (int period = 0; period < 3 && logs.count(opened) < openings; ++period) {
            advanceRetry();
            runMainUntil([&] { return logs.count(opened) >= openings; }, 2s);
        }
        return logs.count(opened) == openings;
    };
    for (std::size_t round = 2; round <= 3; ++round) {
        ASSERT_TRUE(retriedTo(round)) << round;
        ASSERT_TRUE(runMainUntil([&] { return logs.count(waiting) == round; })) << round;
        clock.advance(5s);
        ASSERT_TRUE(runMainUntil([&] { return logs.count(closed) == round; })) << round;
    }
    ASSERT_TRUE(retriedTo(4));
    runMainFor(50ms);
    for (const auto& call : callsSince(failed)) {
        EXPECT_TRUE(call.starts_with("title ") || call == "register" || call == missedLine)
            << call << ": the failure stays shown, told once";
    }
    EXPECT_EQ(logs.count(missed), 1u);
    EXPECT_EQ(countOf(front.calls(), "notification connectDisconnect"), 1u);
    EXPECT_FALSE(wasTold("image status_connected"));

    headset.startStreaming({});
    ASSERT_TRUE(runMainUntil([&] { return wasTold("image status_connected", failed); }));
    clock.advance(5s);
    runMainFor(100ms);
    EXPECT_TRUE(link->checkConnected()) << "readings came: the opening stands";
    EXPECT_EQ(app->headsetFailureText(), "");
}

TEST_F(HeadsetConnection, RetryOnTheRealClockAfterThreeSeconds) {
    auto& headset = addHeadset("LumoPulseMobile-T");
    headset.setLocked(true);
    startRelay(/*manualClock=*/false);
    auto client = connectClient(true, false);
    ASSERT_TRUE(runMainUntil([&] { return app->errorCount() == 1 && !app->retryPaused(); }));
    headset.setLocked(false);

    ASSERT_TRUE(runMainUntil([&] { return link->checkConnected() && app->retryPaused(); }, 5s));
}

TEST_F(HeadsetConnection, HeadsetSwitchedOffIsReleasedRetriedAndServesTheSameClientsAgain) {
    auto& headset = addHeadset("LumoPulseMobile-T");
    startRelay();
    auto client = connectClient(true, true);
    headset.startStreaming({});
    ASSERT_TRUE(runMainUntil([&] { return wasTold("image status_connected"); }));
    ASSERT_TRUE(receiveWhileRunning(*client, [](const std::string& text) {
        return text.find("{\"rawEeg\":") != std::string::npos;
    }));

    runMainFor(2500ms);      // long enough for the reader to take the stream as steady
    headset.stopStreaming(); // switched off: silent, still present
    ASSERT_TRUE(
        runMainUntil([&] { return app->errorCount() == 1 && !link->checkConnected(); }, 4s));
    ASSERT_TRUE(runMainUntil([&] { return wasTold("image exclamation_red.png"); }));
    EXPECT_FALSE(app->retryPaused()) << "retrying";
    EXPECT_TRUE(logs.contains("errorCode=1"));
    client->readFor(150ms);
    EXPECT_NE(client->received().find(std::string(disconnectMsg)), std::string::npos);

    ASSERT_TRUE(waitUntil([&] { return onLoop([&] { return app->hasAutoConnectTimer(); }); }));
    const auto mark = front.calls().size();
    client->clear();
    advanceRetry();
    ASSERT_TRUE(runMainUntil(
        [&] { return logs.count("--Serial port LumoPulseMobile-T was opened") == 2; }));
    headset.startStreaming({});
    ASSERT_TRUE(runMainUntil([&] { return wasTold("image status_connected", mark); }));
    EXPECT_TRUE(receiveWhileRunning(*client, [](const std::string& text) {
        return text.find("{\"rawEeg\":", kNoContactRecord.size()) != std::string::npos;
    })) << "the same connection receives records again";
    EXPECT_EQ(client->received().substr(0, kNoContactRecord.size()), kNoContactRecord);
}

// The relay's own close of the port at the end of a session is no failure: one idle notice.
TEST_F(HeadsetConnection, LastClientLeavingPausesResetsGoesIdleAndClosesTheLink) {
    auto& headset = addHeadset("LumoPulseMobile-T");
    startRelay();
    auto client = connectClient(true, false);
    headset.startStreaming({});
    ASSERT_TRUE(runMainUntil([&] { return wasTold("image status_connected"); }));
    app->linkFailed({vantrel::LinkError::Kind::PortError, {}}); // counted, worker resumed
    ASSERT_TRUE(runMainUntil([&] { return app->errorCount() == 1 && !app->retryPaused(); }));
    ASSERT_TRUE(runMainUntil([&] { return app->relayStatus() == RelayStatusConnected; }))
        << "readings flow on";

    const auto mark = front.calls().size();
    client->close();
    // The final close goes idle and closes the port; the port's closed notice then, with
    // nobody left and idle shown, only asks the probe.
    auto closedNoticeProbed = [&] {
        const auto lines = logs.lines();
        const auto notice =
            std::find(lines.begin(), lines.end(),
                      "----------------accessoryDidDisconnect----------------------");
        return std::find_if(notice, lines.end(), [](const std::string& line) {
                   return line.starts_with("outputstring = ");
               }) != lines.end();
    };
    ASSERT_TRUE(runMainUntil([&] {
        return wasTold("image status_idle.png", mark) && !link->checkConnected() &&
               closedNoticeProbed() && app->relayStatus() == RelayStatusIdle;
    }));
    EXPECT_TRUE(app->retryPaused());
    EXPECT_EQ(app->errorCount(), 0);
    EXPECT_EQ(app->clientCount(), 0);
    EXPECT_EQ(app->headsetPortName(), "");
    EXPECT_EQ(app->relayStatus(), RelayStatusIdle);
    EXPECT_FALSE(link->checkConnected());
    runMainFor(100ms);
    const auto calls = callsSince(mark);
    EXPECT_EQ(countOf(calls, "notification failedToFindHeadset"), 1u);
    EXPECT_EQ(countOf(calls, "image status_idle.png"), 1u);
    EXPECT_EQ(countOf(calls, "notification connectDisconnect"), 0u);
    EXPECT_EQ(countOf(calls, "image exclamation_red.png"), 0u);
    EXPECT_TRUE(logs.contains("---->finalConnectionClosed!!! clientCount = 1,accept=0"));
}

// The signal window is a user of the headset like a client: no idle notice when it opens or
// while readings stream to it, one when it closes.
TEST_F(HeadsetConnection, ViewInsideTheRelayIsAUserOfTheHeadset) {
    struct Batches final : ReadingObserver {
        void batchFannedOut(const vantrel::ReadingBatch&, std::uint64_t) override { ++seen; }
        void linkLostSent() override {}
        std::atomic<int> seen{0};
    };
    auto& headset = addHeadset("LumoPulseMobile-T");
    startRelay();
    headset.startStreaming({});
    auto view = std::make_shared<Batches>();
    app->setReadingObserver(view);
    ASSERT_TRUE(runMainUntil([&] { return wasTold("image status_connected") && view->seen > 10; }));
    runMainFor(200ms);
    EXPECT_FALSE(wasTold("image status_idle.png"));
    EXPECT_FALSE(wasTold("notification failedToFindHeadset"));

    const auto mark = front.calls().size();
    app->setReadingObserver(nullptr);
    ASSERT_TRUE(runMainUntil(
        [&] { return !link->checkConnected() && wasTold("image status_idle.png", mark); }));
    runMainFor(200ms);
    const auto calls = callsSince(mark);
    EXPECT_EQ(countOf(calls, "notification failedToFindHeadset"), 1u);
    EXPECT_EQ(countOf(calls, "image exclamation_red.png"), 0u);
}

// The probe's question goes to the server's kernel query, on the server's loop; the
// coordinator's loop serves while the answer is out, and what it is told meanwhile is decided
// after the answer, in the order it came.
TEST_F(HeadsetConnection, DecisionsAwaitingTheProbeLeaveTheLoopServingAndKeepTheirOrder) {
    addHeadset("LumoPulseMobile-T");
    startRelay();
    ASSERT_NE(&loop, &vantrel::coreLoop()) << "the server's query answers on the core loop";
    // The core loop is held, so the query's answer cannot come until the test lets it.
    LoopGate gate(vantrel::coreLoop());
    ASSERT_TRUE(waitUntil([&] { return gate.held(); }));

    logs.clear();
    app->finalConnectionClosed();
    app->clientClosed();
    std::atomic<bool> served{false};
    loop.post([&served] { served.store(true); });
    EXPECT_TRUE(waitUntil([&] { return served.load(); })) << "the coordinator's loop waits";
    EXPECT_TRUE(logs.contains("---->finalConnectionClosed!!! clientCount = 0,accept=0"));
    auto hasLine = [&](const std::string& start) {
        const auto lines = logs.lines();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.starts_with(start); });
    };
    EXPECT_FALSE(hasLine("outputstring = "));
    EXPECT_FALSE(hasLine("---->clientClosed")) << "decided before the answer it must follow";

    gate.open();
    ASSERT_TRUE(waitUntil([&] { return hasLine("---->clientClosed"); }));
    const auto lines = logs.lines();
    const auto at = [&](const std::string& start) {
        return std::find_if(lines.begin(), lines.end(),
                            [&](const std::string& line) { return line.starts_with(start); }) -
               lines.begin();
    };
    EXPECT_LT(at("outputstring = 0"), at("vrx_status = "));
    EXPECT_LT(at("vrx_status = "), at("---->clientClosed"));
}

TEST_F(HeadsetConnection, FinalCloseWhileAnotherApplicationHoldsThePortOnlyPausesResetsAndCloses) {
    addHeadset("LumoPulseMobile-T");
    startRelay();
    auto client = connectClient(true, false);
    ASSERT_TRUE(runMainUntil([&] { return app->headsetPortName() == "LumoPulseMobile-T"; }));
    app->linkFailed({vantrel::LinkError::Kind::PortError, {}});
    ASSERT_TRUE(runMainUntil([&] { return app->errorCount() == 1 && !app->retryPaused(); }));

    // The system's table now shows another application's connection to the relay's port; the
    // probe's settings are the process's, so the next test gets the real table back.
    auto probe = ClientServer::probeSettings();
    struct Restore {
        ClientServer::ProbeSettings saved;
        ~Restore() { ClientServer::setProbeSettings(saved); }
    } restore{probe};
    const auto table = config.path() / "tcp";
    char hexPort[5];
    std::snprintf(hexPort, sizeof hexPort, "%04X", static_cast<unsigned>(port()));
    // Both ends held by a program of the relay's own user, so the probe counts them.
    const auto owner = std::to_string(::geteuid());
    std::ofstream(table) << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when "
                            "retrnsmt   uid  timeout inode\n"
                         << "   0: 0100007F:" << hexPort
                         << " 0100007F:9C40 01 00000000:00000000 00:00000000 00000000 " << owner
                         << " 0 41003\n"
                         << "   1: 0100007F:9C40 0100007F:" << hexPort
                         << " 01 00000000:00000000 00:00000000 00000000 " << owner << " 0 41004\n";
    probe.tcpTablePath = table.string();
    probe.tcp6TablePath = (config.path() / "none").string();
    ClientServer::setProbeSettings(probe);

    const auto mark = front.calls().size();
    app->finalConnectionClosed();
    runMainFor(100ms);
    EXPECT_TRUE(app->retryPaused());
    EXPECT_EQ(app->errorCount(), 0);
    EXPECT_FALSE(link->checkConnected());
    EXPECT_EQ(app->clientCount(), 1);
    EXPECT_EQ(app->headsetPortName(), "LumoPulseMobile-T");
    EXPECT_FALSE(wasTold("image status_idle.png", mark));
}

} // namespace
} // namespace relay::test
