// The bridge between real parts: the virtual headset, the relay, a mosquitto broker of the
// test's own on a free loopback port, and a subscriber on libmosquitto.

#include "support/TempDir.h"
#include "support/TestWorld.h"

#include "harness/Wait.h"

#include <gtest/gtest.h>
#include <mosquitto.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::mqtt {
namespace {

using namespace std::chrono_literals;
using harness::ChildProcess;
using harness::connectLoopback;
using harness::findOnPath;
using harness::waitUntil;
using test::TestWorld;
using test::writeText;

constexpr const char* kTopic = "test/bench-1";

std::filesystem::path mosquittoProgram() {
    auto found = findOnPath("mosquitto");
    if (found.empty() && std::filesystem::exists("/usr/sbin/mosquitto")) {
        found = "/usr/sbin/mosquitto";
    }
    return found;
}

std::uint16_t freePort() {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("no free port");
    }
    return ntohs(address.sin_port);
}

// A user of the broker and a password, and a certificate for TLS, all made in the test.
struct BrokerSetup {
    std::optional<std::pair<std::string, std::string>> user; ///< anonymous when not set
    bool tls = false;
};

// A mosquitto broker of the test's own: its own config file, a free loopback port, no
// persistence; it can be killed and started again on the same port.
class Broker {
public:
    Broker(TestWorld& world, BrokerSetup setup)
        : world_(world), dir_(world.root() / "broker"), port_(freePort()), tls_(setup.tls) {
        std::filesystem::create_directories(dir_);
        std::string config = "listener " + std::to_string(port_) + " 127.0.0.1\n" +
                             "persistence false\nlog_dest stderr\nlog_type all\n";
        // Run as root, the broker would drop to its own user, which cannot read this folder.
        if (::geteuid() == 0) {
            config += "user root\n";
        }
        if (setup.user) {
            const auto passwords = dir_ / "passwords";
            auto make = world.launch(
                findOnPath("mosquitto_passwd"),
                {"-b", "-c", passwords.string(), setup.user->first, setup.user->second});
            if (make->waitExit(10s) != std::optional<int>(0)) {
                throw std::runtime_error("mosquitto_passwd failed: " + make->stderrText());
            }
            config += "allow_anonymous false\npassword_file " + passwords.string() + "\n";
        } else {
            config += "allow_anonymous true\n";
        }
        if (tls_) {
            auto make = world.launch(findOnPath("openssl"),
                                     {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                                      "-subj", "/CN=localhost", "-addext",
                                      "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout",
                                      (dir_ / "key.pem").string(), "-out", certificate().string()});
            if (make->waitExit(30s) != std::optional<int>(0)) {
                throw std::runtime_error("openssl req failed: " + make->stderrText());
            }
            config += "certfile " + certificate().string() + "\nkeyfile " +
                      (dir_ / "key.pem").string() + "\n";
        }
        writeText(dir_ / "mosquitto.conf", config);
        start();
    }

    void start() {
        process_ = world_.launch(mosquittoProgram(), {"-c", (dir_ / "mosquitto.conf").string()});
        const bool up = waitUntil(
            [&] {
                return process_->running() &&
                       process_->stderrText().find("running") != std::string::npos;
            },
            10s, 10ms);
        if (!up) {
            throw std::runtime_error("the broker did not start: " + process_->stderrText());
        }
    }
    void kill() {
        process_->signal(SIGKILL);
        process_->waitExit(5s);
    }
    std::uint16_t port() const { return port_; }
    std::string url() const {
        return std::string(tls_ ? "mqtts" : "mqtt") + "://127.0.0.1:" + std::to_string(port_);
    }
    std::filesystem::path certificate() const { return dir_ / "cert.pem"; }
    std::string log() const { return process_->stderrText(); }

private:
    TestWorld& world_;
    std::filesystem::path dir_;
    std::uint16_t port_;
    bool tls_;
    std::unique_ptr<ChildProcess> process_;
};

// What a subscriber received.
struct Received {
    std::string topic;
    std::string payload;
    bool retained;
};

// A subscriber to kTopic/# on libmosquitto's own thread; subscribed when constructed.
class Subscriber {
public:
    Subscriber(const Broker& broker, const std::optional<std::filesystem::path>& cafile = {},
               const std::optional<std::pair<std::string, std::string>>& user = {}) {
        mosq_ = mosquitto_new(nullptr, true, this);
        mosquitto_connect_callback_set(mosq_, [](mosquitto* m, void*, int rc) {
            if (rc == 0) {
                mosquitto_subscribe(m, nullptr, (std::string(kTopic) + "/#").c_str(), 1);
            }
        });
        mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*) {
            static_cast<Subscriber*>(self)->subscribed_.store(true);
        });
        mosquitto_message_callback_set(
            mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
                auto* s = static_cast<Subscriber*>(self);
                std::lock_guard guard(s->mutex_);
                s->received_.push_back({m->topic,
                                        std::string(static_cast<const char*>(m->payload),
                                                    static_cast<std::size_t>(m->payloadlen)),
                                        m->retain});
            });
        if (cafile) {
            mosquitto_tls_set(mosq_, cafile->c_str(), nullptr, nullptr, nullptr, nullptr);
        }
        if (user) {
            mosquitto_username_pw_set(mosq_, user->first.c_str(), user->second.c_str());
        }
        mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
        if (mosquitto_connect(mosq_, "127.0.0.1", broker.port(), 30) != MOSQ_ERR_SUCCESS ||
            mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) {
            throw std::runtime_error("the subscriber cannot connect");
        }
        if (!waitUntil([&] { return subscribed_.load(); }, 5s)) {
            throw std::runtime_error("the subscriber got no subscription");
        }
    }
    ~Subscriber() {
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, true);
        mosquitto_destroy(mosq_);
    }
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;

    std::vector<Received> received() const {
        std::lock_guard guard(mutex_);
        return received_;
    }
    // Waits until `done` holds for what came so far.
    bool waitFor(const std::function<bool(const std::vector<Received>&)>& done,
                 std::chrono::milliseconds timeout) const {
        return waitUntil([&] { return done(received()); }, timeout, 20ms);
    }
    // The texts published to one subtopic, in order.
    std::vector<std::string> on(const std::string& sub) const {
        std::vector<std::string> texts;
        for (const auto& r : received()) {
            if (r.topic == std::string(kTopic) + "/" + sub) {
                texts.push_back(r.payload);
            }
        }
        return texts;
    }
    // Waits until the status topic's last text is `status`.
    bool waitForStatus(const std::string& status, std::chrono::milliseconds timeout) const {
        return waitUntil(
            [&] {
                auto s = on("status");
                return !s.empty() && s.back() == status;
            },
            timeout, 20ms);
    }

private:
    mosquitto* mosq_ = nullptr;
    std::atomic<bool> subscribed_{false};
    mutable std::mutex mutex_;
    std::vector<Received> received_;
};

// One raw message of the bridge, read back.
struct RawMessage {
    std::uint64_t seq;
    std::uint64_t dropped;
    std::vector<int> samples;
};

std::vector<RawMessage> rawMessages(const std::vector<std::string>& texts) {
    std::vector<RawMessage> out;
    for (const auto& text : texts) {
        auto json = nlohmann::json::parse(text, nullptr, false);
        EXPECT_TRUE(json.is_object()) << text;
        if (!json.is_object()) {
            continue;
        }
        EXPECT_TRUE(json["time"].is_number_integer()) << text;
        out.push_back({json["seq"].get<std::uint64_t>(), json["dropped"].get<std::uint64_t>(),
                       json["rawEeg"].get<std::vector<int>>()});
    }
    return out;
}

std::size_t sampleCount(const std::vector<RawMessage>& messages) {
    std::size_t n = 0;
    for (const auto& m : messages) {
        n += m.samples.size();
    }
    return n;
}

// Samples lost between the messages (by their numbers); every counting sample follows the one
// before it by 1, wrapped to 16 bits, and numbers never go back.
std::uint64_t expectInOrder(const std::vector<RawMessage>& messages) {
    std::uint64_t lost = 0;
    std::optional<std::uint64_t> nextSeq;
    std::optional<int> previous;
    for (const auto& m : messages) {
        if (nextSeq) {
            EXPECT_GE(m.seq, *nextSeq) << "numbers went back";
            lost += m.seq - *nextSeq;
            if (m.seq != *nextSeq) {
                previous.reset();
            }
        }
        for (int sample : m.samples) {
            if (previous) {
                EXPECT_EQ(static_cast<std::int16_t>(sample),
                          static_cast<std::int16_t>(*previous + 1))
                    << "at message " << m.seq;
            }
            previous = sample;
        }
        nextSeq = m.seq + m.samples.size();
    }
    return lost;
}

std::unique_ptr<ChildProcess> startBridge(TestWorld& world, const Broker& broker,
                                          std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--relay",  "127.0.0.1:" + std::to_string(world.port()),
                                     "--broker", broker.url(),
                                     "--topic",  kTopic};
    args.insert(args.end(), extra.begin(), extra.end());
    return world.launch(world.program("vantrel-mqtt"), args);
}

class BridgeTest : public testing::Test {
protected:
    void SetUp() override {
        if (mosquittoProgram().empty()) {
            GTEST_SKIP() << "mosquitto is not installed (scripts/setup.sh installs it)";
        }
    }
};

// Every raw sample of five seconds arrives once and in order; the status is retained, and
// a stop publishes "offline" and ends with status 0.
TEST_F(BridgeTest, EveryRawSampleArrivesInOrderAndAStopSaysOffline) {
    TestWorld world;
    world.start({"--counting"});
    Broker broker(world, {});
    Subscriber subscriber(broker);
    auto bridge = startBridge(world, broker);

    ASSERT_TRUE(subscriber.waitForStatus("online", 10s)) << bridge->stderrText();
    const auto first = subscriber.on("raw").size();
    std::this_thread::sleep_for(5s);
    auto raw = rawMessages(subscriber.on("raw"));
    raw.erase(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(first));
    EXPECT_EQ(expectInOrder(raw), 0u);
    EXPECT_GE(sampleCount(raw), 5u * 512 * 9 / 10);
    // About fifty messages a second, as the relay writes its batches.
    EXPECT_GE(raw.size(), 5u * 40);
    EXPECT_LE(raw.size(), 5u * 60);
    EXPECT_EQ(raw.back().dropped, 0u);
    const auto data = subscriber.on("data");
    ASSERT_GE(data.size(), 4u);
    for (const auto& text : data) {
        auto json = nlohmann::json::parse(text, nullptr, false);
        EXPECT_TRUE(json.contains("eegPower") && json.contains("poorSignalLevel")) << text;
    }

    // A subscriber that comes later learns the status at once.
    Subscriber late(broker);
    ASSERT_TRUE(late.waitForStatus("online", 5s));
    EXPECT_TRUE(late.received().front().retained);

    bridge->signal(SIGTERM);
    EXPECT_EQ(bridge->waitExit(10s), std::optional<int>(0)) << bridge->stderrText();
    EXPECT_TRUE(subscriber.waitForStatus("offline", 5s));
    Subscriber after(broker);
    EXPECT_TRUE(after.waitForStatus("offline", 5s));
}

// The status follows the headset unplugged and back, the relay stopped and started again, and
// the bridge's own death (the broker's will).
TEST_F(BridgeTest, StatusFollowsTheHeadsetTheRelayAndTheBridge) {
    TestWorld world;
    auto [sim, relay, port] = world.start({"--counting"});
    Broker broker(world, {});
    Subscriber subscriber(broker);
    auto bridge = startBridge(world, broker);
    ASSERT_TRUE(subscriber.waitForStatus("online", 10s)) << bridge->stderrText();

    sim.signal(SIGUSR2); // unplugged
    EXPECT_TRUE(subscriber.waitForStatus("no-headset", 5s)) << bridge->stderrText();
    sim.signal(SIGUSR2); // back: the relay finds it on its next try
    EXPECT_TRUE(subscriber.waitForStatus("online", 10s)) << bridge->stderrText();

    relay.signal(SIGTERM);
    ASSERT_TRUE(relay.waitExit(10s));
    EXPECT_TRUE(subscriber.waitForStatus("no-relay", 5s)) << bridge->stderrText();
    auto again = world.launchRelay({"--port", std::to_string(port)});
    ASSERT_EQ(TestWorld::waitForPort(*again), port) << again->stderrText();
    EXPECT_TRUE(subscriber.waitForStatus("online", 15s)) << bridge->stderrText();
    EXPECT_TRUE(bridge->running());

    bridge->signal(SIGKILL);
    EXPECT_TRUE(subscriber.waitForStatus("offline", 10s)) << broker.log();
}

// The broker dies mid-stream for longer than the backlog: the bridge retries, comes back, sends
// what its one second of backlog kept, and the numbers show exactly the samples it dropped,
// which it counts in its messages and says in its log.
TEST_F(BridgeTest, BrokerKilledAndRestartedLosesOnlyWhatTheBacklogCouldNotKeep) {
    TestWorld world;
    world.start({"--counting"});
    Broker broker(world, {});
    auto before = std::make_unique<Subscriber>(broker);
    auto bridge = startBridge(world, broker, {"--backlog-s", "1"});
    ASSERT_TRUE(before->waitForStatus("online", 10s)) << bridge->stderrText();
    std::this_thread::sleep_for(1s);

    broker.kill();
    const auto lastBefore = rawMessages(before->on("raw"));
    before.reset();
    // Back after the bridge's second failed attempt: its next one is at least 1.6 s away,
    // time enough for the new subscriber to be there first.
    ASSERT_TRUE(waitUntil([&] { return bridge->stderrCount("trying again in") >= 2; }, 10s))
        << bridge->stderrText();
    broker.start();
    Subscriber after(broker);
    ASSERT_TRUE(after.waitFor([](const auto& r) { return r.size() > 100; }, 15s))
        << bridge->stderrText();
    std::this_thread::sleep_for(500ms);

    const auto firstAfter = rawMessages(after.on("raw"));
    ASSERT_FALSE(lastBefore.empty());
    ASSERT_FALSE(firstAfter.empty());
    EXPECT_EQ(expectInOrder(firstAfter), 0u);
    const std::uint64_t dropped = firstAfter.front().dropped;
    const std::uint64_t missing =
        firstAfter.front().seq - (lastBefore.back().seq + lastBefore.back().samples.size());
    // The outage lasted more than two seconds: more than the second of backlog was dropped.
    EXPECT_GT(dropped, 512u);
    EXPECT_GE(missing, dropped);
    EXPECT_LE(missing, dropped + 600) << "more lost on the way than the last moments";
    EXPECT_EQ(firstAfter.back().dropped, dropped) << "nothing dropped once the broker was back";
    const std::string log = bridge->stderrText();
    EXPECT_NE(log.find("the backlog of 1 s is full, dropping the oldest readings"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("while the broker was away " + std::to_string(dropped) + " raw samples"),
              std::string::npos)
        << log;
    EXPECT_EQ(bridge->stderrCount("connected to the broker"), 2u);
}

// Credentials: the right ones connect; wrong ones are refused with the reason, again and
// again; a file others may read is refused before anything starts.
TEST_F(BridgeTest, CredentialsAreCheckedByTheBrokerAndTheFileByTheBridge) {
    TestWorld world;
    world.start({"--counting"});
    const std::pair<std::string, std::string> user{"lab", "right horse"};
    Broker broker(world, {user, false});

    struct Case {
        const char* name;
        std::string text;
        mode_t mode;
        std::string expect;
    };
    const std::vector<Case> cases = {
        {"right", "username=lab\npassword=right horse\n", 0600, "connected to the broker"},
        {"wrong", "username=lab\npassword=wrong horse\n", 0600, ""},
        {"readable by others", "username=lab\npassword=right horse\n", 0644, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = world.root() / (std::string("credentials-") + c.name);
        writeText(file, c.text);
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        auto bridge = startBridge(world, broker, {"--credentials", file.string()});
        if (std::string(c.name) == "right") {
            Subscriber subscriber(broker, {}, user);
            EXPECT_TRUE(subscriber.waitForStatus("online", 10s)) << bridge->stderrText();
        } else if (std::string(c.name) == "wrong") {
            EXPECT_TRUE(waitUntil(
                [&] { return bridge->stderrCount("(check the --credentials file)") >= 2; }, 10s))
                << bridge->stderrText();
            EXPECT_NE(bridge->stderrText().find("refused the connection: Connection Refused: "),
                      std::string::npos);
            EXPECT_TRUE(bridge->running());
            EXPECT_EQ(bridge->stderrText().find("wrong horse"), std::string::npos);
        } else {
            EXPECT_EQ(bridge->waitExit(5s), std::optional<int>(2));
            EXPECT_NE(bridge->stderrText().find("others than its owner may read or change it "
                                                "(mode 0644); chmod 600"),
                      std::string::npos)
                << bridge->stderrText();
        }
    }
}

// TLS with a certificate made here: trusted through --cafile the readings flow; with only the
// system's authorities the bridge says why it cannot connect and keeps trying.
TEST_F(BridgeTest, TlsWithTheBrokersOwnCertificate) {
    if (findOnPath("openssl").empty()) {
        GTEST_SKIP() << "openssl is not installed";
    }
    TestWorld world;
    world.start({"--counting"});
    Broker broker(world, {std::nullopt, true});

    auto pinned = startBridge(world, broker, {"--cafile", broker.certificate().string()});
    Subscriber subscriber(broker, broker.certificate());
    ASSERT_TRUE(subscriber.waitForStatus("online", 10s)) << pinned->stderrText();
    ASSERT_TRUE(subscriber.waitFor(
        [](const auto& r) {
            return std::count_if(r.begin(), r.end(), [](const Received& m) {
                       return m.topic == std::string(kTopic) + "/raw";
                   }) > 20;
        },
        5s));
    EXPECT_EQ(expectInOrder(rawMessages(subscriber.on("raw"))), 0u);

    auto untrusted = startBridge(world, broker, {"--client-id", "untrusted"});
    EXPECT_TRUE(waitUntil([&] { return untrusted->stderrCount("TLS failed") >= 2; }, 10s))
        << untrusted->stderrText();
    EXPECT_NE(untrusted->stderrText().find("certificate verify failed"), std::string::npos)
        << untrusted->stderrText();
    EXPECT_TRUE(untrusted->running());
}

} // namespace
} // namespace vantrel::mqtt
