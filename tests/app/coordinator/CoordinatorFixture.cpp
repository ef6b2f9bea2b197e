#include "CoordinatorFixture.h"

#include "platform/RunLoop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace relay::test {

using namespace std::chrono_literals;

// ---- StreamingHeadset ----

StreamingHeadset::StreamingHeadset(const std::filesystem::path& directory, std::string name)
    : pty_(directory, std::move(name)) {}

StreamingHeadset::~StreamingHeadset() {
    stopStreaming();
    setLocked(false);
}

void StreamingHeadset::startStreaming(const vantrel::StreamOptions& options) {
    stopStreaming();
    sent_.store(0);
    streaming_.store(true);
    streamer_ = std::thread([this, options] {
        vantrel::StreamGenerator generator(options);
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::uint8_t> chunk;
        while (streaming_.load()) {
            // Everything due by now, in one write: the headset's pace without a write per packet.
            const auto elapsed =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
            const auto due =
                static_cast<std::uint64_t>(elapsed.count() * vantrel::StreamGenerator::kSampleRate);
            chunk.clear();
            while (generator.stats().rawPackets < due) {
                generator.appendNext(chunk);
            }
            if (!chunk.empty()) {
                pty_.write(
                    std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size()));
                sent_.store(generator.stats().rawPackets);
            }
            std::this_thread::sleep_for(5ms);
        }
    });
}

std::uint64_t StreamingHeadset::stopStreaming() {
    streaming_.store(false);
    if (streamer_.joinable()) {
        streamer_.join();
    }
    return sent_.load();
}

void StreamingHeadset::setLocked(bool locked) {
    if (locked && lockFd_ < 0) {
        lockFd_ = ::open(pty_.slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(lockFd_, 0);
        ASSERT_EQ(::flock(lockFd_, LOCK_EX | LOCK_NB), 0);
    } else if (!locked && lockFd_ >= 0) {
        ::close(lockFd_);
        lockFd_ = -1;
    }
}

// ---- RelayClient ----

RelayClient::RelayClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

RelayClient::~RelayClient() {
    close();
}

void RelayClient::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void RelayClient::configure(bool raw) {
    const std::string text = std::string("{\"enableRawOutput\": ") + (raw ? "true" : "false") +
                             ", \"format\": \"Json\"}\r\n";
    ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
}

int RelayClient::readOnce(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, std::max(timeoutMs, 0));
    if (ready <= 0) {
        return (ready == 0 || errno == EINTR) ? 0 : -1;
    }
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
        return -1;
    }
    received_.append(buffer, static_cast<std::size_t>(n));
    return 1;
}

int RelayClient::millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
    return static_cast<int>(
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count());
}

const std::string& RelayClient::receive(std::size_t count, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (fd_ >= 0 && received_.size() < count) {
        const int left = millisecondsUntil(deadline);
        if (left <= 0 || readOnce(left) < 0) {
            break;
        }
    }
    return received_;
}

const std::string& RelayClient::drain(std::chrono::milliseconds quiet) {
    // Reads what is there at once, then whatever comes before the quiet time is over.
    const auto deadline = std::chrono::steady_clock::now() + quiet;
    while (fd_ >= 0) {
        const int result = readOnce(std::max(millisecondsUntil(deadline), 0));
        if (result < 0 || (result == 0 && std::chrono::steady_clock::now() >= deadline)) {
            break;
        }
    }
    return received_;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return condition();
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// ---- CoordinatorFixture ----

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
        // Tasks queued on the global queue may still hold the coordinator for a moment.
        waitUntil([this] { return app.use_count() == 1; }, 2s);
        app.reset();
    }
    link.reset();
    runMainFor(20ms);
    manager.reset();
    headsets.clear();
}

StreamingHeadset& CoordinatorFixture::addHeadset(const std::string& name) {
    headsets.push_back(std::make_unique<StreamingHeadset>(devices.path(), name));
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

void CoordinatorFixture::startRelay(bool manualClock) {
    vantrel::PelloSerialPortManager::Options options;
    options.deviceDirectory = devices.path();
    manager = std::make_unique<vantrel::PelloSerialPortManager>(options);
    link = std::make_unique<vantrel::VantrelPello>(defaults, *manager);

    AppDelegateSettings settings;
    settings.deviceDirectory = devices.path();
    settings.server.port = 0;
    settings.frontEnd = &front;
    settings.userDefaults = &defaults;
    settings.resources = &resources;
    settings.linkProvider = [this]() -> vantrel::VantrelPello& { return *link; };
    settings.clock = manualClock ? &clock : nullptr;
    settings.documentsDirectory = config.path() / "Documents";
    std::filesystem::create_directories(settings.documentsDirectory);

    app = AppDelegate::create(std::move(settings));
    app->createSerialPort();
    app->bindVantrel();
    app->createServer();
    app->autoConnectVantrel();
    app->setNotiferSupport(false);
    ASSERT_NE(app->server()->listeningPort(), 0);
}

bool CoordinatorFixture::runMainUntil(const std::function<bool()>& done,
                                      std::chrono::milliseconds timeout) {
    // Short turns, so that conditions fed by other threads are seen without a posted task.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return done();
        }
        vantrel::RunLoop::main().runFor(2ms);
    }
    return true;
}

bool CoordinatorFixture::receiveWhileRunning(RelayClient& client,
                                             const std::function<bool(const std::string&)>& done,
                                             std::chrono::milliseconds timeout) {
    return runMainUntil(
        [&] {
            client.drain(std::chrono::milliseconds(1));
            return done(client.received());
        },
        timeout);
}

void CoordinatorFixture::runMainFor(std::chrono::milliseconds duration) {
    vantrel::RunLoop::main().runFor(duration);
}

std::unique_ptr<RelayClient> CoordinatorFixture::connectClient(bool configure, bool raw) {
    const auto before = app->server()->ConnectedSockets().size();
    auto client = std::make_unique<RelayClient>(port());
    EXPECT_TRUE(client->connected());
    if (configure) {
        client->configure(raw);
    }
    const bool ready = waitUntil([&] {
        const auto sockets = app->server()->ConnectedSockets();
        return sockets.size() == before + 1 &&
               (!configure ||
                (sockets.back()->isVRXClient() && sockets.back()->rawEnabled() == raw));
    });
    EXPECT_TRUE(ready) << "the server never took the client";
    return client;
}

std::vector<std::string> CoordinatorFixture::callsSince(std::size_t from) const {
    auto calls = front.calls();
    calls.erase(calls.begin(),
                calls.begin() + static_cast<std::ptrdiff_t>(std::min(from, calls.size())));
    return calls;
}

bool CoordinatorFixture::wasTold(const std::string& call, std::size_t from) const {
    const auto calls = callsSince(from);
    return std::find(calls.begin(), calls.end(), call) != calls.end();
}

void CoordinatorFixture::advanceRetry() {
    clock.advance(3s);
}

} // namespace relay::test
