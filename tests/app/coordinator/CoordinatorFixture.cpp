/*
 * Assembles a whole relay for a test: headsets in a device directory, a port manager watching it,
 * a link over the manager and a coordinator over the link. startRelay builds the chain, headsets
 * can join before or after it, and clients connect once the server listens. Device notices are
 * handled on the main queue, so waits that depend on them must run it.
 */
#include "CoordinatorFixture.h"

#include "platform/RunLoop.h"
#include "support/MainLoopWait.h"

#include <algorithm>

namespace relay::test {

using namespace std::chrono_literals;

// ---- CoordinatorFixture ----

CoordinatorFixture::CoordinatorFixture() {
    EXPECT_FALSE(loop.start());
}

// Event sources stop first, then objects go in reverse order of use: the coordinator gets the link
// by reference, and the link was built on the manager.
CoordinatorFixture::~CoordinatorFixture() {
    for (auto& headset : headsets) {
        headset->stopStreaming();
    }
    if (app) {
        app->stop();
    }
    if (link) {
        link->disconnect();
    }
    // Notices already posted by the ports run while the link still exists.
    runMainFor(100ms);
    if (app) {
        // Tasks on the loop may still hold the coordinator for a moment.
        waitUntil([this] { return app.use_count() == 1; }, 2s);
        // Normally the last reference, so the coordinator ends before the link it uses; after 2 s
        // the wait gives up and teardown goes on.
        app.reset();
    }
    link.reset();
    runMainFor(20ms);
    manager.reset();
    headsets.clear();
}

StreamingHeadset& CoordinatorFixture::addHeadset(const std::string& name) {
    headsets.push_back(std::make_unique<StreamingHeadset>(devices.path(), name));
    // Without a manager there is nothing to wait for: one made later enumerates the directory
    // itself.
    if (manager) {
        const bool listed = runMainUntil([&] {
            const auto ports = manager->availablePorts();
            return std::any_of(ports.begin(), ports.end(),
                               [&](const auto& port) { return port->name() == name; });
        });
        EXPECT_TRUE(listed) << name << " was never listed";
    }
    return *headsets.back();
}

void CoordinatorFixture::startRelay(bool manualClock, bool withWorker) {
    vantrel::SerialPortManager::Options options;
    options.deviceDirectory = devices.path();
    manager = std::make_unique<vantrel::SerialPortManager>(options);
    link = std::make_unique<vantrel::HeadsetLink>(defaults, *manager, loop);

    RelayCoordinatorSettings settings;
    settings.deviceDirectory = devices.path();
    settings.server.port = 0;
    settings.frontEnd = &front;
    settings.userDefaults = &defaults;
    settings.resources = &resources;
    settings.linkProvider = [this]() -> vantrel::HeadsetLink& { return *link; };
    settings.loop = &loop;
    settings.clock = manualClock ? &clock : nullptr;
    settings.documentsDirectory = config.path() / "Documents";
    std::filesystem::create_directories(settings.documentsDirectory);

    app = RelayCoordinator::create(std::move(settings));
    app->createSerialPort();
    app->bindLink();
    app->createServer();
    if (withWorker) {
        app->createRetryTimer();
    }
    app->setNotificationsLimited(false);
    // ASSERT leaves only this function, so a test goes on after a failure here unless it checks
    // for one.
    ASSERT_NE(app->server()->listeningPort(), 0);
}

bool CoordinatorFixture::runMainUntil(const std::function<bool()>& done,
                                      std::chrono::milliseconds timeout) {
    return vantrel::test::runMainUntil(done, timeout);
}

bool CoordinatorFixture::receiveWhileRunning(LoopbackClient& client,
                                             const std::function<bool(const std::string&)>& done,
                                             std::chrono::milliseconds timeout) {
    return runMainUntil(
        [&] {
            // The short read lets the main loop run between polls; `done` sees all bytes received
            // so far, not just new ones.
            client.readFor(std::chrono::milliseconds(1));
            return done(client.received());
        },
        timeout);
}

void CoordinatorFixture::runMainFor(std::chrono::milliseconds duration) {
    vantrel::RunLoop::main().runFor(duration);
}

std::unique_ptr<LoopbackClient> CoordinatorFixture::connectClient(bool configure, bool raw) {
    const auto before = app->server()->ConnectedSockets().size();
    auto client = std::make_unique<LoopbackClient>(port());
    EXPECT_TRUE(client->connected());
    if (configure) {
        client->configure(raw);
    }
    const bool ready = waitUntil([&] {
        const auto sockets = app->server()->ConnectedSockets();
        // Needs exactly one socket more than before, so another client coming or going meanwhile
        // would upset the wait.
        return sockets.size() == before + 1 &&
               (!configure ||
                (sockets.back()->isConfigured() && sockets.back()->rawEnabled() == raw));
    });
    EXPECT_TRUE(ready) << "the server never took the client";
    return client;
}

std::vector<std::string> CoordinatorFixture::callsSince(std::size_t from) const {
    auto calls = front.calls();
    // Clamped: with 5 calls, a `from` of 3 leaves the last 2 and a `from` of 9 leaves none.
    calls.erase(calls.begin(),
                calls.begin() + static_cast<std::ptrdiff_t>(std::min(from, calls.size())));
    return calls;
}

bool CoordinatorFixture::wasTold(const std::string& call, std::size_t from) const {
    const auto calls = callsSince(from);
    return std::find(calls.begin(), calls.end(), call) != calls.end();
}

// Reaches the coordinator only after startRelay(true), which hands it this clock.
void CoordinatorFixture::advanceRetry() {
    clock.advance(3s);
}

} // namespace relay::test
