/*
 * Runs a real mosquitto broker for tests and watches it with a libmosquitto client. The broker's
 * constructor writes a config into the world's folder, then start() launches the program and
 * follows its stderr until it reports that it runs; kill() and start() reuse that config and port.
 * The subscriber connects in its constructor, and from then on the library's thread delivers
 * messages to onMessage(), which stores them under mutex_. The waiting methods poll copies of that
 * list, so test threads hold no lock while they examine it.
 */
#include "support/Mosquitto.h"

#include "relayworld/TempDir.h"
#include "relayworld/Wait.h"
#include "support/LoopbackClient.h"

#include "platform/UniqueFd.h"

#include <mosquitto.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace vantrel::test {
namespace {

using namespace std::chrono_literals;

// Runs a helper program of the world to its end; throws with its log when it fails.
void runTool(relayworld::RelayWorld& world, const std::string& name,
             const std::vector<std::string>& args) {
    const auto program = relayworld::findOnPath(name);
    if (program.empty()) {
        throw std::runtime_error(name + " is not installed");
    }
    auto child = world.launch(program, args);
    // Exit code 0 alone passes; another code or no exit within 30 s throws.
    if (child->waitExit(30s) != std::optional<int>(0)) {
        throw std::runtime_error(name + " failed: " + child->stderrText());
    }
}

// Held as a function-local static, so the library is set up once, before the first mosquitto_new.
struct LibraryInit {
    LibraryInit() { mosquitto_lib_init(); }
};

} // namespace

std::filesystem::path mosquittoProgram() {
    auto found = relayworld::findOnPath("mosquitto");
    if (found.empty() && std::filesystem::exists("/usr/sbin/mosquitto")) {
        found = "/usr/sbin/mosquitto";
    }
    return found;
}

MosquittoBroker::MosquittoBroker(relayworld::RelayWorld& world, Setup setup)
    : world_(world), port_(0), dir_(world.root() / "broker"), tls_(setup.tls) {
    std::filesystem::create_directories(dir_);
    // Logging to stderr is needed: start() looks there for " running" and the constructor for the
    // address error.
    std::string config = "persistence false\nlog_dest stderr\nlog_type all\n";
    // Started as root, the broker would drop to its own user, who cannot read this folder.
    if (::geteuid() == 0) {
        config += "user root\n";
    }
    if (setup.tcpNoDelay) {
        config += "set_tcp_nodelay true\n";
    }
    if (setup.user) {
        const auto passwords = dir_ / "passwords";
        runTool(world, "mosquitto_passwd",
                {"-b", "-c", passwords.string(), setup.user->first, setup.user->second});
        config += "allow_anonymous false\npassword_file " + passwords.string() + "\n";
    } else {
        config += "allow_anonymous true\n";
    }
    if (tls_) {
        runTool(world, "openssl",
                {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                 "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout",
                 (dir_ / "key.pem").string(), "-out", certificate().string()});
        config += "certfile " + certificate().string() + "\nkeyfile " +
                  (dir_ / "key.pem").string() + "\n";
    }
    // The free port may be taken by another test between its choice and the broker's bind.
    for (int attempt = 0;; ++attempt) {
        port_ = test::freeLoopbackPort();
        relayworld::writeText(dir_ / "mosquitto.conf",
                              "listener " + std::to_string(port_) + " 127.0.0.1\n" + config);
        try {
            start();
            return;
        } catch (const std::runtime_error&) {
            // Attempts 0, 1 and 2 make at most three tries. A failed start() keeps its process_,
            // so log() still shows why; a failure other than a taken port is thrown at once.
            if (attempt == 2 || log().find("Address already in use") == std::string::npos) {
                throw;
            }
        }
    }
}

void MosquittoBroker::start() {
    const auto program = mosquittoProgram();
    if (program.empty()) {
        throw std::runtime_error("mosquitto is not installed");
    }
    relayworld::ChildProcess::Options options;
    options.environment = world_.environment();
    options.ownProcessGroup = true; // a stalled broker stays stopped whatever else ends
    // The new process starts before the old object is dropped, so a running broker must be killed
    // first to free the port.
    process_ = std::make_unique<relayworld::ChildProcess>(
        program, std::vector<std::string>{"-c", (dir_ / "mosquitto.conf").string()}, world_.root(),
        std::move(options));
    // An early exit also ends the wait, so a bad config fails at once instead of after 20 s; the
    // check below tells the cases apart.
    relayworld::waitUntil(
        [&] {
            return !process_->running() ||
                   process_->stderrText().find(" running") != std::string::npos;
        },
        20s, 10ms);
    if (!process_->running() || process_->stderrText().find(" running") == std::string::npos) {
        throw std::runtime_error("the broker did not start: " + process_->stderrText());
    }
}

void MosquittoBroker::kill() {
    process_->signal(SIGKILL);
    // Waits for the exit so that a following start() can bind the same port.
    process_->waitExit(5s);
}

void MosquittoBroker::stall() {
    process_->signal(SIGSTOP);
}

void MosquittoBroker::resume() {
    process_->signal(SIGCONT);
}

std::string MosquittoBroker::url() const {
    return std::string(tls_ ? "mqtts" : "mqtt") + "://127.0.0.1:" + std::to_string(port_);
}

MqttSubscriber::MqttSubscriber(std::uint16_t port, std::string filter)
    : MqttSubscriber(port, std::move(filter), Setup{}) {}

MqttSubscriber::MqttSubscriber(std::uint16_t port, std::string filter, Setup setup)
    : filter_(std::move(filter)), setup_(std::move(setup)) {
    static LibraryInit init;
    // A null id makes the library generate one and requires a clean session. The callbacks get
    // `this` back as their user pointer.
    mosq_ = mosquitto_new(nullptr, true, this);
    if (mosq_ == nullptr) {
        throw std::runtime_error("mosquitto_new failed");
    }
    mosquitto_connect_callback_set(mosq_, [](mosquitto*, void* self, int rc) {
        static_cast<MqttSubscriber*>(self)->onConnect(rc);
    });
    mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*) {
        static_cast<MqttSubscriber*>(self)->subscribed_.store(true);
    });
    mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
        static_cast<MqttSubscriber*>(self)->onMessage(
            {m->topic,
             std::string(static_cast<const char*>(m->payload),
                         static_cast<std::size_t>(m->payloadlen)),
             m->retain});
    });
    if (setup_.cafile) {
        mosquitto_tls_set(mosq_, setup_.cafile->c_str(), nullptr, nullptr, nullptr, nullptr);
    }
    if (setup_.user) {
        mosquitto_username_pw_set(mosq_, setup_.user->first.c_str(), setup_.user->second.c_str());
    }
    // Retries after a constant 1 s, without backing off, so a restarted broker is found soon.
    mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
    if (mosquitto_connect(mosq_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) {
        mosquitto_destroy(mosq_);
        throw std::runtime_error("the subscriber cannot connect to port " + std::to_string(port));
    }
    // The broker's answers to the login and the subscription come on the library's thread; a
    // refused login therefore shows up here as a timeout.
    if (!relayworld::waitUntil([&] { return subscribed_.load(); }, 10s)) {
        throw std::runtime_error("the subscriber got no subscription");
    }
}

MqttSubscriber::~MqttSubscriber() {
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, true);
    mosquitto_destroy(mosq_);
}

// Runs after reconnects too: a clean session loses its subscriptions, so the filter is subscribed
// again here.
void MqttSubscriber::onConnect(int rc) {
    if (rc == 0) {
        mosquitto_subscribe(mosq_, nullptr, filter_.c_str(), 1);
    }
}

// The callback runs without mutex_ and before the message is stored, so it may call received() but
// will not find this message there.
void MqttSubscriber::onMessage(const MqttMessage& message) {
    if (setup_.onMessage) {
        setup_.onMessage(message, std::chrono::steady_clock::now());
    }
    if (setup_.keep) {
        std::lock_guard guard(mutex_);
        received_.push_back(message);
    }
}

std::vector<MqttMessage> MqttSubscriber::received() const {
    std::lock_guard guard(mutex_);
    return received_;
}

std::vector<std::string> MqttSubscriber::payloadsOf(const std::string& topic) const {
    std::vector<std::string> payloads;
    for (const auto& m : received()) {
        if (m.topic == topic) {
            payloads.push_back(m.payload);
        }
    }
    return payloads;
}

bool MqttSubscriber::waitFor(const std::function<bool(const std::vector<MqttMessage>&)>& done,
                             std::chrono::milliseconds timeout) const {
    return relayworld::waitUntil([&] { return done(received()); }, timeout, 20ms);
}

bool MqttSubscriber::waitForLast(const std::string& topic, const std::string& payload,
                                 std::chrono::milliseconds timeout) const {
    return relayworld::waitUntil(
        [&] {
            const auto all = payloadsOf(topic);
            // Compares the newest payload: after "on", "off" a wait for "on" lasts until another
            // "on" arrives. A value replaced between two polls is missed.
            return !all.empty() && all.back() == payload;
        },
        timeout, 20ms);
}

} // namespace vantrel::test
