#pragma once

#include "relayworld/ChildProcess.h"
#include "relayworld/RelayWorld.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct mosquitto;

namespace vantrel::test {

/// The mosquitto broker program, or an empty path when it is not installed.
std::filesystem::path mosquittoProgram();

/// A user of the broker (name, password).
using BrokerUser = std::pair<std::string, std::string>;

/// A mosquitto broker of a test or benchmark: its own config file in the world's folder, a
/// free loopback port, no persistence; it can be killed and started again on that port. With
/// a user it takes only that user (a password file made by mosquitto_passwd); with TLS it
/// speaks only TLS, with a certificate for localhost and 127.0.0.1 made by openssl req.
class MosquittoBroker {
public:
    struct Setup {
        std::optional<BrokerUser> user; ///< anonymous when not set
        bool tls = false;               ///< a TLS listener with a certificate of its own
        bool tcpNoDelay = false;        ///< set_tcp_nodelay: no Nagle towards subscribers
    };

    /// Writes the configuration and starts the broker; throws when it does not come up.
    MosquittoBroker(relayworld::RelayWorld& world, Setup setup);

    /// Starts it (again, after kill()) and waits until it runs.
    void start();
    /// Ends it at once, as a crash would.
    void kill();
    /// Stops it (SIGSTOP), as a broker or a path to it that hangs without a reset; resume()
    /// lets it run on.
    void stall();
    void resume();
    std::uint16_t port() const { return port_; }
    /// The broker's process id while it runs.
    pid_t pid() const { return process_ ? process_->pid() : -1; }
    /// mqtt://127.0.0.1:PORT, or mqtts:// with TLS.
    std::string url() const;
    /// The certificate of its TLS listener (its own authority).
    std::filesystem::path certificate() const { return dir_ / "cert.pem"; }
    /// What it logged so far.
    std::string log() const { return process_ ? process_->stderrText() : ""; }

private:
    relayworld::RelayWorld& world_;
    std::uint16_t port_;
    std::filesystem::path dir_;
    bool tls_;
    std::unique_ptr<relayworld::ChildProcess> process_;
};

/// A message a subscriber received.
struct MqttMessage {
    std::string topic;
    std::string payload;
    bool retained = false;
};

/// A subscriber on libmosquitto's own thread, subscribed (QoS 1) to `filter` when the
/// constructor returns; it connects again by itself when the broker comes back.
class MqttSubscriber {
public:
    struct Setup {
        std::optional<std::filesystem::path> cafile; ///< TLS, trusting this authority
        std::optional<BrokerUser> user;              ///< log in as this user
        /// Called on the subscriber's thread for each message, with the time it came.
        std::function<void(const MqttMessage&, std::chrono::steady_clock::time_point)> onMessage;
        bool keep = true; ///< keep every message for received()
    };

    /// Connects to 127.0.0.1:`port`; throws when it cannot or gets no subscription.
    MqttSubscriber(std::uint16_t port, std::string filter, Setup setup);
    MqttSubscriber(std::uint16_t port, std::string filter);
    ~MqttSubscriber();
    MqttSubscriber(const MqttSubscriber&) = delete;
    MqttSubscriber& operator=(const MqttSubscriber&) = delete;

    /// Everything received so far (with keep).
    std::vector<MqttMessage> received() const;
    /// The payloads published to `topic`, in order.
    std::vector<std::string> payloadsOf(const std::string& topic) const;
    /// Waits until `done` holds for what came so far.
    bool waitFor(const std::function<bool(const std::vector<MqttMessage>&)>& done,
                 std::chrono::milliseconds timeout) const;
    /// Waits until the last payload of `topic` is `payload`.
    bool waitForLast(const std::string& topic, const std::string& payload,
                     std::chrono::milliseconds timeout) const;

private:
    void onConnect(int rc);
    void onMessage(const MqttMessage& message);

    mosquitto* mosq_ = nullptr;
    std::string filter_;
    Setup setup_;
    std::atomic<bool> subscribed_{false};
    mutable std::mutex mutex_;
    std::vector<MqttMessage> received_;
};

} // namespace vantrel::test
