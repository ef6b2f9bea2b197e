// Headset connection control: connection requests by node kind, retries, losing the headset,
// and the last client's departure.

#include "CoordinatorFixture.h"

#include <algorithm>
#include <fstream>
#include <latch>

namespace relay::test {
namespace {

using namespace std::chrono_literals;

std::size_t countOf(const std::vector<std::string>& calls, const std::string& call) {
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
}

std::size_t indexOf(const std::vector<std::string>& calls, const std::string& call) {
    return static_cast<std::size_t>(std::find(calls.begin(), calls.end(), call) - calls.begin());
}

class HeadsetConnection : public CoordinatorFixture {};

TEST_F(HeadsetConnection, FirstClientWithMobileNodeConnectsAtOnceAndGetsTheNoContactRecord) {
    addHeadset("LumoPulseMobile-T");
    startRelay();
    auto configured = connectClient(true, false);

    ASSERT_TRUE(runMainUntil([&] { return wasTold("image status_connected"); }));
    const auto calls = front.calls();
    EXPECT_LT(indexOf(calls, "image hourglass.png"), indexOf(calls, "image status_connected"));
    EXPECT_EQ(configured->receive(kNoContactRecord.size()), kNoContactRecord);
    EXPECT_EQ(kNoContactRecord.size(), 176u);
    EXPECT_TRUE(app->bVNQSuspend()) << "the worker stays paused";
    EXPECT_TRUE(app->bIsVNInited());
    EXPECT_EQ(app->clientCount(), 1);
    EXPECT_EQ(app->devPorts(), "LumoPulseMobile-T");
    EXPECT_EQ(defaults.stringForKey("defaultPortName").value_or(""), "LumoPulseMobile-T");
    EXPECT_TRUE(link->checkConnected());
    EXPECT_EQ(logs.count("--->200----data:" + std::string(kNoContactRecord)), 1u);

    // A second client while connected: counted, but no new attempt and no new record.
    auto second = connectClient(false);
    runMainFor(200ms);
    EXPECT_EQ(app->clientCount(), 2);
    EXPECT_EQ(configured->readFor(150ms), kNoContactRecord);
    EXPECT_EQ(second->readFor(150ms), "");
    EXPECT_EQ(logs.count("reset default port name:LumoPulseMobile-T"), 1u);
}

// Two clients arriving together make two connection requests; the second must find the
// headset the first opened, not close it and open it again (its clients would see a
// link-lost record before any reading).
TEST_F(HeadsetConnection, ClientsArrivingTogetherOpenTheHeadsetOnce) {
    addHeadset("LumoPulseMobile-T");
    startRelay();
    auto first = connectClient(true, true);
    auto second = connectClient(true, true);
    ASSERT_TRUE(runMainUntil([&] { return wasTold("image status_connected"); }));
    app->disconnectVantrel();
    ASSERT_TRUE(runMainUntil([&] { return !link->checkConnected(); }));
    // The worker stays paused, so each of the next requests makes an attempt of its own.
    logs.clear();
    first->clear();
    second->clear();
    // Both arrivals' requests at the same moment, as two pool threads run them.
    std::latch start(2);
    auto request = [&] {
        start.arrive_and_wait();
        app->connectVantrel();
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

    ASSERT_TRUE(
        runMainUntil([&] { return link->checkConnected() && app->devPorts() == "LumoPulse"; }));
    runMainFor(200ms);
    EXPECT_EQ(app->vrx_Status(), VRXStatusConnecting);
    EXPECT_FALSE(wasTold("image status_connected"));
    EXPECT_EQ(client->readFor(150ms), "") << "no no-contact record for this port";

    headset.startStreaming({});
    ASSERT_TRUE(runMainUntil([&] { return wasTold("image status_connected"); }, 4s));
    EXPECT_TRUE(receiveWhileRunning(*client, [](const std::string& text) {
        return text.find("\"poorSignalLevel\":0}\r\n") != std::string::npos;
    }));

    // This node makes every request pause 0.1 s first (here the link is connected and the
    // status too, so the request ends there).
    const auto start = std::chrono::steady_clock::now();
    std::thread([&] { app->connectVantrel(); }).join();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
}

TEST_F(HeadsetConnection, OtherHeadsetModelsGetNoAttemptAndTheTimerDoesNothing) {
    addHeadset("Sorrel-1");
    addHeadset("Kerrow-2");
    startRelay();
    auto client = connectClient(true, true);
    runMainFor(300ms);

    EXPECT_FALSE(app->bIsVNInited());
    EXPECT_FALSE(link->checkConnected());
    EXPECT_FALSE(logs.contains("reset default port name:"));
    EXPECT_FALSE(wasTold("image hourglass.png"));

    // Even a running worker makes no attempt while no request reached its attempt.
    app->reconnectClick();
    ASSERT_TRUE(waitUntil([&] { return app->hasAutoConnectTimer(); }));
    advanceRetry();
    advanceRetry();
    runMainFor(200ms);
    EXPECT_FALSE(app->bVNQSuspend());
    EXPECT_FALSE(link->checkConnected());
    EXPECT_EQ(countOf(front.calls(), "image hourglass.png"), 1u) << "only the command's own";
}

TEST_F(HeadsetConnection, FailedAttemptRetriesEveryPeriodUntilAnAttemptSucceeds) {
    auto& headset = addHeadset("LumoPulseMobile-T");
    headset.setLocked(true);
    startRelay();
    auto client = connectClient(true, false);

    ASSERT_TRUE(runMainUntil([&] { return app->errorCount() == 1 && !app->bVNQSuspend(); }));
    ASSERT_TRUE(runMainUntil([&] { return wasTold("image exclamation_red.png"); }));
    EXPECT_TRUE(wasTold("reconnect shown"));
    EXPECT_EQ(app->vrx_Status(), VRXStatusFailed);
    ASSERT_TRUE(waitUntil([&] { return app->hasAutoConnectTimer(); }));

    // With this model present every failure is acted on; each tick says "connecting" first.
    for (int attempt = 2; attempt <= 3; ++attempt) {
        const auto mark = front.calls().size();
        advanceRetry();
        ASSERT_TRUE(runMainUntil([&] { return app->errorCount() == attempt; }));
        ASSERT_TRUE(runMainUntil([&] { return wasTold("image exclamation_red.png", mark); }));
        const auto calls = callsSince(mark);
        EXPECT_LT(indexOf(calls, "image hourglass.png"),
                  indexOf(calls, "image exclamation_red.png"));
    }

    headset.setLocked(false);
    const auto mark = front.calls().size();
    advanceRetry();
    ASSERT_TRUE(runMainUntil([&] { return wasTold("image status_connected", mark); }));
    EXPECT_TRUE(app->bVNQSuspend()) << "a success pauses the worker";
    EXPECT_EQ(client->receive(kNoContactRecord.size()), kNoContactRecord);

    // Paused: later periods make no attempt.
    const auto quiet = front.calls().size();
    advanceRetry();
    runMainFor(100ms);
    EXPECT_FALSE(wasTold("image hourglass.png", quiet));
}

TEST_F(HeadsetConnection, LaterErrorsAreIgnoredWithoutAMobileNode) {
    auto& headset = addHeadset("LumoPulse");
    headset.setLocked(true);
    startRelay();
    auto client = connectClient(true, false);
    ASSERT_TRUE(runMainUntil([&] { return app->errorCount() == 1 && !app->bVNQSuspend(); }));
    ASSERT_TRUE(waitUntil([&] { return app->hasAutoConnectTimer(); }));

    const auto errorLine =
        std::string("----------------accessoryError---------------------- errorCode=2,cont=0");
    advanceRetry();
    ASSERT_TRUE(runMainUntil([&] { return logs.count(errorLine) == 2; }));
    runMainFor(100ms);
    EXPECT_EQ(app->errorCount(), 1) << "only the log line";
    EXPECT_EQ(app->vrx_Status(), VRXStatusConnecting);
    EXPECT_EQ(front.calls().back(), "reconnect hidden") << "the tick's connecting status stays";
}

TEST_F(HeadsetConnection, RetryOnTheRealClockAfterThreeSeconds) {
    auto& headset = addHeadset("LumoPulseMobile-T");
    headset.setLocked(true);
    startRelay(/*manualClock=*/false);
    auto client = connectClient(true, false);
    ASSERT_TRUE(runMainUntil([&] { return app->errorCount() == 1 && !app->bVNQSuspend(); }));
    headset.setLocked(false);

    ASSERT_TRUE(runMainUntil([&] { return wasTold("image status_connected"); }, 5s));
    EXPECT_TRUE(link->checkConnected());
    EXPECT_TRUE(app->bVNQSuspend());
}

TEST_F(HeadsetConnection, HeadsetSwitchedOffIsReleasedRetriedAndServesTheSameClientsAgain) {
    auto& headset = addHeadset("LumoPulseMobile-T");
    startRelay();
    auto client = connectClient(true, true);
    ASSERT_TRUE(runMainUntil([&] { return wasTold("image status_connected"); }));
    headset.startStreaming({});
    ASSERT_TRUE(receiveWhileRunning(*client, [](const std::string& text) {
        return text.find("{\"rawEeg\":") != std::string::npos;
    }));

    runMainFor(2500ms);      // long enough for the reader to take the stream as steady
    headset.stopStreaming(); // switched off: silent, still present
    ASSERT_TRUE(
        runMainUntil([&] { return app->errorCount() == 1 && !link->checkConnected(); }, 4s));
    ASSERT_TRUE(runMainUntil([&] { return wasTold("image exclamation_red.png"); }));
    EXPECT_FALSE(app->bVNQSuspend()) << "retrying";
    EXPECT_TRUE(logs.contains("errorCode=1"));
    client->readFor(150ms);
    EXPECT_NE(client->received().find(std::string(disconnectMsg)), std::string::npos);

    ASSERT_TRUE(waitUntil([&] { return app->hasAutoConnectTimer(); }));
    const auto mark = front.calls().size();
    client->clear();
    advanceRetry();
    ASSERT_TRUE(runMainUntil([&] { return wasTold("image status_connected", mark); }));
    EXPECT_TRUE(link->checkConnected());
    headset.startStreaming({});
    EXPECT_TRUE(receiveWhileRunning(*client, [](const std::string& text) {
        return text.find("{\"rawEeg\":", kNoContactRecord.size()) != std::string::npos;
    })) << "the same connection receives records again";
    EXPECT_EQ(client->received().substr(0, kNoContactRecord.size()), kNoContactRecord);
}

TEST_F(HeadsetConnection, LastClientLeavingPausesResetsGoesIdleAndClosesTheLink) {
    addHeadset("LumoPulseMobile-T");
    startRelay();
    auto client = connectClient(true, false);
    ASSERT_TRUE(runMainUntil([&] { return wasTold("image status_connected"); }));
    app->accessoryError(0); // a port error: counted, worker resumed
    ASSERT_TRUE(runMainUntil([&] { return app->errorCount() == 1 && !app->bVNQSuspend(); }));

    const auto mark = front.calls().size();
    client->close();
    // The final close goes idle and closes the port; the port's closed notice then publishes
    // the failure and, with nobody left, idle again once its probe has answered.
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
               closedNoticeProbed() && app->vrx_Status() == VRXStatusIdle;
    }));
    EXPECT_TRUE(app->bVNQSuspend());
    EXPECT_EQ(app->errorCount(), 0);
    EXPECT_EQ(app->clientCount(), 0);
    EXPECT_EQ(app->devPorts(), "");
    EXPECT_EQ(app->vrx_Status(), VRXStatusIdle);
    EXPECT_FALSE(link->checkConnected());
    EXPECT_TRUE(wasTold("notification failedToFindHeadset", mark));
    EXPECT_TRUE(logs.contains("---->finalConnectionClosed!!! clientCount = 1,accept=0"));
}

TEST_F(HeadsetConnection, FinalCloseWhileAnotherApplicationHoldsThePortOnlyPausesResetsAndCloses) {
    addHeadset("LumoPulseMobile-T");
    startRelay();
    auto client = connectClient(true, false);
    ASSERT_TRUE(runMainUntil([&] { return wasTold("image status_connected"); }));
    app->accessoryError(0);
    ASSERT_TRUE(runMainUntil([&] { return app->errorCount() == 1 && !app->bVNQSuspend(); }));

    // The system's table now shows another application's connection to the relay's port.
    auto probe = GCDAsyncServer::probeSettings();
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
    GCDAsyncServer::setProbeSettings(probe);

    const auto mark = front.calls().size();
    app->finalConnectionClosed();
    runMainFor(100ms);
    EXPECT_TRUE(app->bVNQSuspend());
    EXPECT_EQ(app->errorCount(), 0);
    EXPECT_FALSE(link->checkConnected());
    EXPECT_EQ(app->clientCount(), 1);
    EXPECT_EQ(app->devPorts(), "LumoPulseMobile-T");
    EXPECT_FALSE(wasTold("image status_idle.png", mark));
}

} // namespace
} // namespace relay::test
