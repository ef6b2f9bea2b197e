// The fan-out of reading batches and what each status code shows and sends, with real
// clients on loopback.

#include "CoordinatorFixture.h"

#include <algorithm>
#include <charconv>

namespace relay::test {
namespace {

using namespace std::chrono_literals;

// A once-a-second record with band powers 1 to 8 and good contact.
vantrel::EegRecord bandsOneToEight(int attention, int meditation) {
    return {attention, meditation, {1, 2, 3, 4, 5, 6, 7, 8}, 0};
}

// Three clients of a relay without any headset node: raw, configured without raw, never
// configured. Their arrivals' failed statuses have been applied, then replaced by idle (so a
// test's failure is news), and their bytes dropped.
class ThreeClients : public CoordinatorFixture {
protected:
    void SetUp() override {
        startRelay();
        raw = connectClient(true, true);
        plain = connectClient(true, false);
        silent = connectClient(false);
        // Each arrival's failure registers with the notification service as it is applied, and
        // sends the raw client one link-lost record (its own when it configures, if that comes
        // later).
        ASSERT_TRUE(runMainUntil([&] {
            const auto calls = front.calls();
            return std::count(calls.begin(), calls.end(), "register") == 3;
        }));
        ASSERT_EQ(raw->receive(3 * disconnectMsg.size()).size(), 3 * disconnectMsg.size());
        const auto idle = front.calls().size();
        app->publishStatus(RelayStatusIdle);
        ASSERT_TRUE(runMainUntil([&] { return wasTold("image status_idle.png", idle); }));
        for (auto* client : {raw.get(), plain.get(), silent.get()}) {
            client->clear();
        }
        mark = front.calls().size();
    }

    /// Hands a batch over as the link does, on the loop: dataReceived, then the end notice.
    void deliver(const vantrel::ReadingBatch& batch) {
        onLoop([&] {
            app->dataReceived(batch);
            app->dataReceivedDidEnd();
        });
    }

    std::unique_ptr<LoopbackClient> raw;    ///< configured, raw output
    std::unique_ptr<LoopbackClient> plain;  ///< configured, no raw output
    std::unique_ptr<LoopbackClient> silent; ///< never configured
    std::size_t mark = 0;                   ///< front-end calls before the test's own
};

TEST_F(ThreeClients, BatchesGoOutRawThenBlinkThenDataInOneWritePerClient) {
    struct Case {
        vantrel::ReadingBatch batch;
        std::string toRaw;   // bytes the raw client receives
        std::string toPlain; // bytes the configured client without raw receives
    };
    const std::string full =
        "{\"veskor\":{\"attention\":61,\"meditation\":40},\"eegPower\":{\"delta\":1,\"theta\":2,"
        "\"lowAlpha\":3,\"highAlpha\":4,\"lowBeta\":5,\"highBeta\":6,\"lowGamma\":7,"
        "\"highGamma\":8},\"poorSignalLevel\":0}";
    const vantrel::EegRecord record = bandsOneToEight(61, 40);
    const std::vector<Case> cases = {
        {{{1, -2}, 77, record, 0},
         "{\"rawEeg\":1}\r\n{\"rawEeg\":-2}\r\n{\"blinkStrength\":77}\r\n" + full + "\r\n",
         "{\"blinkStrength\":77}\r\n" + full + "\r\n"},
        {{{}, std::nullopt, record, 0}, full + "\r\n", full + "\r\n"},
        {{{5}, std::nullopt, std::nullopt, 0}, "{\"rawEeg\":5}\r\n", ""},
        {{{}, 9, std::nullopt, 0}, "{\"blinkStrength\":9}\r\n", "{\"blinkStrength\":9}\r\n"},
        {{{}, std::nullopt, std::nullopt, 0}, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.toRaw);
        logs.clear();
        deliver(c.batch);
        EXPECT_EQ(raw->receive(c.toRaw.size(), 2s), c.toRaw);
        EXPECT_EQ(plain->receive(c.toPlain.size(), 2s), c.toPlain);
        EXPECT_EQ(raw->readFor(100ms), c.toRaw) << "nothing more";
        EXPECT_EQ(plain->readFor(10ms), c.toPlain);
        EXPECT_EQ(silent->readFor(10ms), "");
        EXPECT_EQ(logs.count("\"data\":" + full + "\r\n"), c.batch.data ? 1u : 0u);
        raw->clear();
        plain->clear();
    }
}

// Line-mode clients beside the usual ones: each record on a line of its own ending in LF
// alone, the link-lost record too, while the usual clients' bytes stay as they were.
TEST_F(ThreeClients, LineModeClientsGetEveryRecordAsOneLine) {
    const auto lineClient = [&](bool withRaw) {
        auto client = std::make_unique<LoopbackClient>(port());
        EXPECT_TRUE(client->send(std::string("{\"enableRawOutput\": ") +
                                 (withRaw ? "true" : "false") +
                                 ", \"format\": \"Json\", \"lineDelimited\": true}\r\n"));
        EXPECT_TRUE(waitUntil([&] {
            for (const auto& socket : app->server()->ConnectedSockets()) {
                if (socket->connectedPort() == client->localPort()) {
                    return socket->lineDelimited() && socket->rawEnabled() == withRaw;
                }
            }
            return false;
        }));
        return client;
    };
    auto rawLines = lineClient(true);
    auto plainLines = lineClient(false);
    const std::string full =
        "{\"veskor\":{\"attention\":1,\"meditation\":2},\"eegPower\":{\"delta\":1,\"theta\":2,"
        "\"lowAlpha\":3,\"highAlpha\":4,\"lowBeta\":5,\"highBeta\":6,\"lowGamma\":7,"
        "\"highGamma\":8},\"poorSignalLevel\":0}";
    deliver({{1, -2}, 77, bandsOneToEight(1, 2), 0});
    const std::string rawCrLf =
        "{\"rawEeg\":1}\r\n{\"rawEeg\":-2}\r\n{\"blinkStrength\":77}\r\n" + full + "\r\n";
    const std::string rawLf =
        "{\"rawEeg\":1}\n{\"rawEeg\":-2}\n{\"blinkStrength\":77}\n" + full + "\n";
    const std::string plainLf = "{\"blinkStrength\":77}\n" + full + "\n";
    // The arrivals' own failures may add link-lost records anywhere (a raw client gets the
    // current one when it configures).
    const auto without = [](std::string bytes, const std::string& record) {
        for (auto at = bytes.find(record); at != std::string::npos; at = bytes.find(record)) {
            bytes.erase(at, record.size());
        }
        return bytes;
    };
    const std::string linkLostLine = std::string(disconnectMsg) + "\n";
    EXPECT_TRUE(receiveWhileRunning(*rawLines, [&](const std::string& bytes) {
        return without(bytes, linkLostLine) == rawLf;
    })) << rawLines->received();
    EXPECT_EQ(plainLines->receive(plainLf.size()), plainLf);
    EXPECT_TRUE(receiveWhileRunning(*raw, [&](const std::string& bytes) {
        return without(bytes, std::string(disconnectMsg)) == rawCrLf;
    })) << raw->received();
    EXPECT_EQ(plain->receive(plainLf.size() + 2), "{\"blinkStrength\":77}\r\n" + full + "\r\n");

    // A batch with nothing for a line client without raw output writes nothing to it.
    deliver({{3}, std::nullopt, std::nullopt, 0});
    app->publishStatus(RelayStatusFailed);
    ASSERT_TRUE(receiveWhileRunning(*rawLines, [&](const std::string& bytes) {
        return bytes.find("{\"rawEeg\":3}\n" + linkLostLine) != std::string::npos;
    }));
    ASSERT_TRUE(receiveWhileRunning(*raw, [&](const std::string& bytes) {
        return bytes.find("{\"rawEeg\":3}\r\n" + std::string(disconnectMsg)) != std::string::npos;
    }));
    EXPECT_EQ(without(rawLines->received(), linkLostLine), rawLf + "{\"rawEeg\":3}\n");
    EXPECT_EQ(without(raw->received(), std::string(disconnectMsg)), rawCrLf + "{\"rawEeg\":3}\r\n");
    EXPECT_EQ(plainLines->readFor(100ms), plainLf);
}

TEST_F(ThreeClients, FirstBatchTurnsTheStatusConnectedOnceAndMarksTheHeadsetFound) {
    // Readings handed over while no port is open (their port closed meanwhile) are no
    // connection.
    deliver({{0}, std::nullopt, std::nullopt, 0});
    runMainFor(50ms);
    EXPECT_EQ(app->relayStatus(), RelayStatusIdle);
    // The waiting clients' request opens the headset that appears.
    addHeadset("LumoPulseMobile-T");
    ASSERT_TRUE(runMainUntil([&] { return app->headsetPortName() == "LumoPulseMobile-T"; }));
    EXPECT_NE(app->relayStatus(), RelayStatusConnected) << "an open port is no reading";
    app->serialPort()->setIsfoundDevices(false);
    deliver({{1}, std::nullopt, std::nullopt, 0});
    EXPECT_EQ(app->relayStatus(), RelayStatusConnected);
    EXPECT_TRUE(app->serialPort()->isfoundDevices());
    deliver({{2}, std::nullopt, std::nullopt, 0});
    runMainFor(100ms);
    const auto calls = callsSince(mark);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "image status_connected"), 1);
}

// A batch is queued under the link's lock and sent after it; a record written meanwhile (here
// the link-lost record of a failure) goes out behind the whole batch, never inside or before it.
TEST_F(ThreeClients, RecordWrittenBeforeTheBatchIsSentFollowsIt) {
    const std::string batchLines = "{\"rawEeg\":7}\r\n{\"rawEeg\":8}\r\n{\"blinkStrength\":3}\r\n";
    app->dataReceived({{7, 8}, 3, std::nullopt, 0});
    app->publishStatus(RelayStatusFailed);
    runMainFor(50ms);
    app->dataReceivedDidEnd();
    EXPECT_EQ(raw->receive(batchLines.size() + disconnectMsg.size()),
              batchLines + std::string(disconnectMsg));
    EXPECT_EQ(plain->receive(21), "{\"blinkStrength\":3}\r\n");
    EXPECT_EQ(raw->readFor(100ms), batchLines + std::string(disconnectMsg)) << "nothing more";
}

TEST_F(ThreeClients, FailureThatStaysSendsTheLinkLostRecordToTheRawClientOnly) {
    app->publishStatus(RelayStatusFailed);
    runMainFor(50ms);
    EXPECT_EQ(raw->receive(disconnectMsg.size()), disconnectMsg);
    EXPECT_EQ(disconnectMsg.size(), 22u);
    EXPECT_EQ(raw->readFor(150ms), disconnectMsg) << "no line end follows";
    EXPECT_EQ(plain->readFor(10ms), "");
    EXPECT_EQ(silent->readFor(10ms), "");
    const auto calls = callsSince(mark);
    EXPECT_EQ(calls, (std::vector<std::string>{"title 3 applications connected",
                                               "headset Headset: connection failed",
                                               "image exclamation_red.png", "reconnect shown",
                                               "register", "notification connectDisconnect"}));
    const auto posted = front.notifications().back();
    EXPECT_EQ(posted.title, resources.localizedString("warning"));
    EXPECT_EQ(posted.description, resources.localizedString("failedToConnectHeadset"));
    EXPECT_EQ(posted.name, "FireWire Device Disconnected");
}

// Each new client's arrival fails (no headset node). A client whose configuration is read
// after that failure's own write hears of it then, once; the record is only for raw clients
// and only while the failure lasts.
TEST_F(ThreeClients, ClientConfiguringWhileTheFailureIsCurrentGetsItsLinkLostRecordOnce) {
    struct Case {
        const char* what;
        bool raw;
        bool statusMovedOn;
        std::string expected;
    };
    // Kept connected: the server's list only grows, as each arrival's wait expects.
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (const Case& c :
         {Case{"raw", true, false, std::string(disconnectMsg)}, Case{"not raw", false, false, ""},
          Case{"raw, connecting since", true, true, ""}}) {
        SCOPED_TRACE(c.what);
        const auto arrival = front.calls().size();
        auto& late = clients.emplace_back(connectClient(false));
        // Its arrival's own failure (no headset node) is applied before it configures.
        ASSERT_TRUE(runMainUntil([&] { return wasTold("register", arrival); }));
        if (c.statusMovedOn) {
            const auto before = front.calls().size();
            app->publishStatus(RelayStatusConnecting);
            ASSERT_TRUE(runMainUntil([&] { return wasTold("image hourglass.png", before); }));
        }
        ASSERT_TRUE(late->configure(c.raw));
        ASSERT_TRUE(late->configure(c.raw)) << "configuring again brings no second record";
        if (!c.expected.empty()) {
            EXPECT_EQ(late->receive(c.expected.size()), c.expected);
        }
        EXPECT_EQ(late->readFor(150ms), c.expected);
    }
}

TEST_F(ThreeClients, FailureSupersededBeforeItIsAppliedNeitherNotifiesNorWrites) {
    app->publishStatus(RelayStatusFailed);
    app->publishStatus(RelayStatusConnected);
    runMainFor(50ms);
    const std::string title = "title 3 applications connected";
    EXPECT_EQ(callsSince(mark),
              (std::vector<std::string>{title, "headset Headset: connection failed",
                                        "image exclamation_red.png", "reconnect shown", title,
                                        "headset Headset: connected", "image status_connected",
                                        "reconnect hidden"}));
    EXPECT_EQ(raw->readFor(150ms), "");
}

TEST_F(ThreeClients, RateLimitedFailureWarningsWaitUntilTheShownOneHasGone) {
    // Each failure follows another status, so each is news; only the warning's own going
    // frees the slot, whatever made it go, and other notices' going does not.
    struct Case {
        bool limited;
        std::vector<int> noticesAfterEachFailure; // failures: 2, the warning gone, 1 more
    };
    for (const Case& c : {Case{true, {1, 1, 2}}, Case{false, {1, 2, 3}}}) {
        SCOPED_TRACE(c.limited);
        app->setNotificationsLimited(c.limited);
        const auto before = front.notifications().size();
        std::vector<int> seen;
        for (int failure = 0; failure < 3; ++failure) {
            if (failure == 2) {
                app->notificationClosed(std::string("failedToFindHeadset"));
                app->notificationClosed(std::nullopt);
                app->notificationClosed(std::string("connectDisconnect"));
            }
            app->publishStatus(RelayStatusConnecting);
            app->publishStatus(RelayStatusFailed);
            runMainFor(20ms);
            seen.push_back(static_cast<int>(front.notifications().size() - before));
        }
        EXPECT_EQ(seen, c.noticesAfterEachFailure);
        EXPECT_EQ(raw->readFor(150ms), std::string(disconnectMsg) + std::string(disconnectMsg) +
                                           std::string(disconnectMsg))
            << "the record goes out whether or not a notice is posted";
        raw->clear();
        // Settle the counter for the next case.
        app->notificationClosed(std::string("connectDisconnect"));
        app->notificationClosed(std::string("connectDisconnect"));
    }
    // The idle notice is never limited.
    app->setNotificationsLimited(true);
    const auto before = front.notifications().size();
    app->publishStatus(RelayStatusIdle);
    app->publishStatus(RelayStatusIdle);
    runMainFor(20ms);
    EXPECT_EQ(front.notifications().size() - before, 2u);
    EXPECT_EQ(front.notifications().back().identifier.value_or(""), "failedToFindHeadset");
}

TEST_F(ThreeClients, NoNotificationServiceStillChangesIconAndWrites) {
    front.setServiceAvailable(false);
    app->setNotificationsLimited(true);
    app->publishStatus(RelayStatusFailed);
    ASSERT_TRUE(runMainUntil([&] { return wasTold("image exclamation_red.png", mark); }));
    EXPECT_EQ(app->failureNoticesShown(), 0);
    EXPECT_EQ(raw->receive(disconnectMsg.size()), disconnectMsg);
}

TEST_F(ThreeClients, StatusCodesShowTheirIconAndUnknownCodesOnlyRetitle) {
    struct Case {
        std::uint32_t code;
        std::vector<std::string> calls; // after the title
    };
    const auto line = [&](const char* key) { return "headset " + resources.localizedString(key); };
    const std::vector<Case> cases = {
        {RelayStatusConnecting,
         {line("headsetLineConnecting"), "image hourglass.png", "reconnect hidden"}},
        {RelayStatusConnected,
         {line("headsetLineConnected"), "image status_connected", "reconnect hidden"}},
        {RelayStatusIdle,
         {line("headsetLineNotFound"), "reconnect hidden", "image status_idle.png",
          "notification failedToFindHeadset"}},
        {7, {}},
        {static_cast<std::uint32_t>(-1), {}},
    };
    const std::string title = "title 3 applications connected";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const auto before = front.calls().size();
        EXPECT_TRUE(app->applyStatus(c.code));
        auto expected = c.calls;
        expected.insert(expected.begin(), title);
        EXPECT_EQ(callsSince(before), expected);
    }
}

class ClientCountTitle : public CoordinatorFixture {};

TEST_F(ClientCountTitle, FollowsTheServersAcceptCountWhenAStatusIsApplied) {
    startRelay();
    // The text of each count: its own for none and one, the count itself from two on.
    const auto none = resources.localizedString("noConnectedApp");
    const auto one = resources.localizedString("oneConnectedApp");
    const std::pair<int, std::string> cases[] = {
        {0, none},
        {1, one},
        {2, "2 applications connected"},
        {5, "5 applications connected"},
        {12, "12 applications connected"},
    };
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (const auto& [count, text] : cases) {
        while (static_cast<int>(clients.size()) < count) {
            clients.push_back(connectClient(false));
        }
        ASSERT_TRUE(waitUntil([&, n = count] { return app->server()->acceptCount() == n; }));
        const auto before = front.calls().size();
        app->applyStatus(RelayStatusConnected);
        EXPECT_EQ(callsSince(before).front(), "title " + text) << count;
    }
}

class RawStream : public CoordinatorFixture {};

TEST_F(RawStream, EverySampleOfFiveSecondsReachesTheRawClientOnceInOrder) {
    auto& headset = addHeadset("LumoPulseMobile-T");
    startRelay();
    auto client = connectClient(true, true);
    // Announced: the port is set up for the stream.
    ASSERT_TRUE(runMainUntil([&] { return app->headsetPortName() == "LumoPulseMobile-T"; }));
    vantrel::StreamOptions options;
    options.countingRaw = true;
    headset.startStreaming(options);
    runMainFor(5s);
    const auto sent = headset.stopStreaming();
    ASSERT_GT(sent, 2000u);

    const std::string prefix = "{\"rawEeg\":";
    std::vector<long> samples;
    const auto collect = [&] {
        samples.clear();
        const auto& text = client->received();
        for (auto at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
            long value = 0;
            const char* first = text.data() + at + prefix.size();
            const auto result = std::from_chars(first, text.data() + text.size(), value);
            if (std::string_view(result.ptr, std::min<std::size_t>(3, text.data() + text.size() -
                                                                          result.ptr)) == "}\r\n") {
                samples.push_back(value);
            }
        }
        return samples.size() >= sent;
    };
    ASSERT_TRUE(receiveWhileRunning(*client, [&](const std::string&) { return collect(); }))
        << samples.size() << " of " << sent;
    ASSERT_EQ(samples.size(), sent);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        ASSERT_EQ(samples[i], static_cast<std::int16_t>(i)) << "sample " << i;
    }
}

} // namespace
} // namespace relay::test
