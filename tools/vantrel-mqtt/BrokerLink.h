#pragma once

#include "BridgeOptions.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

struct mosquitto;

namespace vantrel::mqtt {

/// Makes libmosquitto usable for the life of the object; one per process, before any link.
class MosquittoLibrary {
public:
    MosquittoLibrary();
    ~MosquittoLibrary();
    MosquittoLibrary(const MosquittoLibrary&) = delete;
    MosquittoLibrary& operator=(const MosquittoLibrary&) = delete;
};

/// The bridge's connection to an MQTT broker (libmosquitto). A thread of its own connects,
/// keeps the connection alive and, when the broker refuses or goes away, says why in the log
/// and connects again after a capped, spread back-off, until finish(). A broker that leaves a
/// message of QoS 1 or 2 without its receipt for the keep-alive interval is taken as gone too
/// (a stopped broker or a path that hangs without a reset): the connection is dropped and
/// made anew. Each connection starts with an empty client, so a message handed to one that
/// broke is never sent again by the library: the caller keeps what was not confirmed (see
/// takeReceipts()) and publishes it again. publish() may be called from any thread; the
/// `changed` callback runs on the link's thread whenever connected() changes or a receipt
/// arrives and must be short (it wakes the caller's loop).
class BrokerLink {
public:
    struct Settings {
        Endpoint broker;                        ///< where the broker listens
        bool tls = false;                       ///< TLS, checked against cafile or the system
        std::optional<std::string> cafile;      ///< the only authority trusted, if given
        std::string clientId;                   ///< MQTT client id
        std::optional<Credentials> credentials; ///< user name and password, if any
        std::string willTopic;                  ///< the broker publishes willPayload there
        std::string willPayload;                ///< ...retained, at QoS 1, if the link dies
        /// Ping interval of an idle connection, and the longest wait for a receipt (the
        /// library pings no more often than every 5 s).
        std::chrono::seconds keepAlive{15};
        int maxInFlight = 128;                      ///< QoS 1 and 2 messages on the wire at once
        std::chrono::milliseconds firstRetry{1000}; ///< first wait after a failure
        std::chrono::milliseconds retryCap{30000};  ///< longest wait between attempts
    };

    BrokerLink(Settings settings, std::function<void()> changed);
    /// Ends the thread (without the last words of finish()) if finish() did not.
    ~BrokerLink();
    BrokerLink(const BrokerLink&) = delete;
    BrokerLink& operator=(const BrokerLink&) = delete;

    /// Applies the settings and starts the thread; false with `error` when libmosquitto
    /// refuses them (a certificate file it cannot read, say).
    bool start(std::string& error);

    /// Whether the broker has accepted the connection and it still stands.
    bool connected() const { return connected_.load(); }
    /// How many times the broker has accepted a connection so far; the number of the current
    /// connection while connected().
    std::uint64_t sessions() const { return sessions_.load(); }

    /// A message of QoS 1 or 2 handed to connection `session` as message `mid`.
    struct Receipt {
        std::uint64_t session = 0;
        int mid = 0;
    };
    /// The receipts the broker sent since the last call, in order of arrival.
    std::vector<Receipt> takeReceipts();

    enum class Sent {
        Queued,       ///< handed to the connection
        NotConnected, ///< no connection: keep the message for later
        Refused,      ///< the library will never take it (too large, say): drop it
    };
    /// Publishes one message; a queued one of QoS 1 or 2 fills `handed` (if given) with what
    /// its receipt will carry.
    Sent publish(const std::string& topic, std::string_view payload, int qos, bool retain,
                 Receipt* handed = nullptr);

    /// Publishes `payload` to `topic` (retained, QoS 1) while the connection stands, waits at
    /// most `timeout` for the broker's receipt, disconnects cleanly and ends the thread.
    void finish(const std::string& topic, std::string_view payload,
                std::chrono::milliseconds timeout);

private:
    bool configure(std::string& error);
    void run();
    void watchReceipts();
    int loopTimeoutMs();
    void waitBeforeRetry(std::chrono::milliseconds wait);
    void reportFailure(const std::string& why, std::chrono::milliseconds wait);
    std::string tlsFailure() const;
    void onConnect(int code);
    void onDisconnect(int rc);
    void onPublish(int mid);
    void onLog(int level, const char* text);
    std::string brokerName() const;

    Settings settings_;
    std::function<void()> changed_;
    mosquitto* mosq_ = nullptr; ///< owned; destroyed after the thread has ended
    std::atomic<bool> connected_{false};
    std::atomic<std::uint64_t> sessions_{0};
    std::atomic<bool> finishing_{false};
    std::atomic<bool> resetBackoff_{false};
    std::mutex clientMutex_;   ///< publish() against the client made anew between connections
    std::mutex receiptsMutex_; ///< guards the three fields below
    std::vector<Receipt> receipts_;
    /// QoS 1 and 2 messages of the current connection waiting for their receipt, by id.
    std::unordered_map<int, std::chrono::steady_clock::time_point> awaiting_;
    std::uint64_t awaitingSession_ = 0; ///< the connection awaiting_ belongs to
    bool stalled_ = false; ///< the link dropped the connection for a missing receipt (link thread)
    std::mutex mutex_;     ///< guards the two fields below and the waits
    std::condition_variable wake_;  ///< stop requested, receipt arrived
    std::optional<int> awaitedMid_; ///< the last words' message id
    bool receiptArrived_ = false;   ///< the broker acknowledged awaitedMid_
    std::string refusal_;           ///< why the broker refused the last attempt (link thread)
    std::string lastTlsError_;      ///< the library's last error line (link thread)
    std::thread thread_;
};

} // namespace vantrel::mqtt
