/*
 * Holds one MQTT session open from a thread of its own while other threads publish through it.
 * start() configures the client completely and then launches run(), which opens a connection
 * whenever there is no socket and otherwise turns mosquitto_loop(). The library reports results
 * through callbacks that leave them in atomics and strings; run() reads these to word a failure
 * and to restart the back-off. The mutex and condition variable serve two waits: the pause between
 * attempts and finish() waiting for its receipt. Call start() before publish(), and finish() or
 * the destructor last.
 */
#include "BrokerLink.h"

#include "Backoff.h"

#include "platform/Log.h"
#include "platform/NumberFormat.h"

#include <mosquitto.h>

#include <cerrno>
#include <cstring>

namespace vantrel::mqtt {
namespace {

using namespace std::chrono_literals;

// The longest one turn of the library's loop sleeps; keep-alive pings need no more.
constexpr int kLoopTimeoutMs = 1000;

// Rounds to the nearest tenth in whole numbers: 1249 ms gives 12 tenths, "1.2 s", and 1250 ms
// gives 13, "1.3 s".
std::string seconds(std::chrono::milliseconds wait) {
    const auto tenths = (wait.count() + 50) / 100;
    return formatInt(tenths / 10) + "." + formatInt(tenths % 10) + " s";
}

// The library hands each callback the pointer that start() gave to mosquitto_new(), so the link
// has to stay at one address for as long as the client exists.
BrokerLink* linkOf(void* userdata) {
    return static_cast<BrokerLink*>(userdata);
}

} // namespace

MosquittoLibrary::MosquittoLibrary() {
    mosquitto_lib_init();
}

MosquittoLibrary::~MosquittoLibrary() {
    mosquitto_lib_cleanup();
}

BrokerLink::BrokerLink(Settings settings, std::function<void()> changed)
    : settings_(std::move(settings)), changed_(std::move(changed)) {}

// After finish() the thread is no longer joinable and only the client is left to destroy. A
// start() that failed midway also ends up here with a client but no thread.
BrokerLink::~BrokerLink() {
    if (thread_.joinable()) {
        finishing_.store(true);
        { std::lock_guard guard(mutex_); }
        // Passing through the mutex first means waitBeforeRetry() is either yet to test finishing_
        // or already asleep, so this notification cannot fall between its test and its sleep.
        wake_.notify_all();
        mosquitto_disconnect(mosq_);
        thread_.join();
    }
    // The loop uses mosq_ until the thread has been joined, so it must not be destroyed earlier.
    if (mosq_ != nullptr) {
        mosquitto_destroy(mosq_);
    }
}

std::string BrokerLink::brokerName() const {
    const auto& host = settings_.broker.host;
    const bool v6 = host.find(':') != std::string::npos;
    return std::string(settings_.tls ? "mqtts://" : "mqtt://") + (v6 ? "[" : "") + host +
           (v6 ? "]" : "") + ":" + formatInt(settings_.broker.port);
}

// Everything is set before the thread starts, because run() connects at once. On failure no thread
// exists, finish() returns immediately and the destructor releases the client.
bool BrokerLink::start(std::string& error) {
    mosq_ = mosquitto_new(settings_.clientId.c_str(), true, this);
    if (mosq_ == nullptr) {
        error = std::string("cannot create the MQTT client: ") + std::strerror(errno);
        return false;
    }
    // Other threads publish; the library's own writes then all happen on the link's thread.
    mosquitto_threaded_set(mosq_, true);
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // Each raw message is small and goes out alone: waiting to coalesce it with the next one
    // (Nagle's algorithm against the broker's delayed acknowledgement) would hold it for tens
    // of milliseconds.
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    // The C interface takes plain function pointers, so these lambdas capture nothing and reach
    // the object through the user pointer.
    mosquitto_connect_callback_set(
        mosq_, [](mosquitto*, void* self, int code) { linkOf(self)->onConnect(code); });
    mosquitto_disconnect_callback_set(
        mosq_, [](mosquitto*, void* self, int rc) { linkOf(self)->onDisconnect(rc); });
    mosquitto_publish_callback_set(
        mosq_, [](mosquitto*, void* self, int mid) { linkOf(self)->onPublish(mid); });
    mosquitto_log_callback_set(mosq_, [](mosquitto*, void* self, int level, const char* text) {
        linkOf(self)->onLog(level, text);
    });
    // The will travels inside the connection request, so it has to be in place before the first
    // attempt.
    int rc = mosquitto_will_set(mosq_, settings_.willTopic.c_str(),
                                static_cast<int>(settings_.willPayload.size()),
                                settings_.willPayload.data(), 1, true);
    if (rc != MOSQ_ERR_SUCCESS) {
        error = std::string("cannot set the will: ") + mosquitto_strerror(rc);
        return false;
    }
    if (settings_.credentials) {
        rc = mosquitto_username_pw_set(mosq_, settings_.credentials->username.c_str(),
                                       settings_.credentials->password.c_str());
        if (rc != MOSQ_ERR_SUCCESS) {
            error = std::string("cannot use the credentials: ") + mosquitto_strerror(rc);
            return false;
        }
    }
    if (settings_.tls) {
        if (settings_.cafile) {
            rc = mosquitto_tls_set(mosq_, settings_.cafile->c_str(), nullptr, nullptr, nullptr,
                                   nullptr);
            if (rc != MOSQ_ERR_SUCCESS) {
                // The library's own text for MOSQ_ERR_INVAL speaks of invalid arguments, which
                // would not point the user to the file.
                error = "cannot use the certificate authority " + *settings_.cafile + ": " +
                        (rc == MOSQ_ERR_INVAL ? std::string("the file cannot be read")
                                              : std::string(mosquitto_strerror(rc)));
                return false;
            }
        } else {
            // mosquitto_tls_set() demands a file or a directory, so a directory is named even
            // though the system's certificates are switched on by the option.
            mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
            rc = mosquitto_tls_set(mosq_, nullptr, "/etc/ssl/certs", nullptr, nullptr, nullptr);
            if (rc != MOSQ_ERR_SUCCESS) {
                error = std::string("cannot use the system's certificate authorities: ") +
                        mosquitto_strerror(rc);
                return false;
            }
        }
    }
    thread_ = std::thread([this] { run(); });
    return true;
}

// Queued means that the library took the message, not that the broker has it. The other results
// tell the caller whether trying again later makes sense.
BrokerLink::Sent BrokerLink::publish(const std::string& topic, std::string_view payload, int qos,
                                     bool retain) {
    if (!connected_.load()) {
        return Sent::NotConnected;
    }
    const int rc = mosquitto_publish(mosq_, nullptr, topic.c_str(),
                                     static_cast<int>(payload.size()), payload.data(), qos, retain);
    if (rc == MOSQ_ERR_SUCCESS) {
        return Sent::Queued;
    }
    // The connection can drop between the test of connected_ and the library call, so these codes
    // give the same answer as that test.
    if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST) {
        return Sent::NotConnected;
    }
    log(LogLevel::Warning,
        "the broker link refused a message for " + topic + ": " + mosquitto_strerror(rc));
    return Sent::Refused;
}

// Must run on a thread other than the link's, since it joins that one. Without a running thread it
// does nothing, so a second call returns at once.
void BrokerLink::finish(const std::string& topic, std::string_view payload,
                        std::chrono::milliseconds timeout) {
    if (!thread_.joinable()) {
        return;
    }
    if (connected_.load()) {
        int mid = 0;
        // The mutex is held across the publish because the receipt may arrive on the link's thread
        // before awaitedMid_ is set. onPublish() then blocks until the wait below releases the
        // mutex, and finds the id in place.
        std::unique_lock lock(mutex_);
        const int rc = mosquitto_publish(mosq_, &mid, topic.c_str(),
                                         static_cast<int>(payload.size()), payload.data(), 1, true);
        if (rc == MOSQ_ERR_SUCCESS) {
            awaitedMid_ = mid;
            if (!wake_.wait_for(lock, timeout, [&] { return receiptArrived_; })) {
                log(LogLevel::Warning, "the broker did not confirm the last status in time");
            }
        }
    }
    // Set before disconnecting, so that run() leaves after its current loop turn instead of
    // reporting the closed connection as a failure and retrying.
    finishing_.store(true);
    mosquitto_disconnect(mosq_);
    { std::lock_guard guard(mutex_); }
    wake_.notify_all();
    thread_.join();
    connected_.store(false);
}

// Returns early once finishing_ is set, and at once if it was set before the call, so stopping
// need not sit out a long back-off.
void BrokerLink::waitBeforeRetry(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, wait, [&] { return finishing_.load(); });
}

void BrokerLink::reportFailure(const std::string& why, std::chrono::milliseconds wait) {
    log(LogLevel::Warning,
        "broker " + brokerName() + ": " + why + "; trying again in " + seconds(wait));
}

void BrokerLink::run() {
    Backoff backoff(settings_.firstRetry, settings_.retryCap);
    bool firstAttempt = true;
    std::uint64_t sessionsBefore = 0; // a failure with no new session was never connected
    const std::string host = settings_.broker.host;
    const int keepAlive = static_cast<int>(settings_.keepAlive.count());
    while (!finishing_.load()) {
        // The back-off is local to this function, so onConnect() asks for a reset through the
        // flag. The next failure then waits from firstRetry again.
        if (resetBackoff_.exchange(false)) {
            backoff.reset();
        }
        // A negative socket means no connection is open or under way. The reasons kept from the
        // previous attempt are cleared so that they cannot explain this one.
        if (mosquitto_socket(mosq_) < 0) {
            refusal_.clear();
            lastTlsError_.clear();
            sessionsBefore = sessions_.load();
            errno = 0;
            // Asynchronous, so that a host that drops the packets keeps no thread waiting;
            // the keep-alive interval then ends the attempt.
            const int rc = firstAttempt ? mosquitto_connect_async(mosq_, host.c_str(),
                                                                  settings_.broker.port, keepAlive)
                                        : mosquitto_reconnect_async(mosq_);
            // Later attempts reuse the host, port and keep-alive that the first call left in the
            // client.
            firstAttempt = false;
            if (rc != MOSQ_ERR_SUCCESS) {
                const std::string why = rc == MOSQ_ERR_ERRNO ? std::strerror(errno)
                                        : rc == MOSQ_ERR_EAI ? "cannot find the host " + host
                                                             : std::string(mosquitto_strerror(rc));
                const auto wait = backoff.next();
                reportFailure(why, wait);
                waitBeforeRetry(wait);
                continue;
            }
        }
        // Cleared so that the errno test below cannot pick up a value left by an earlier call.
        errno = 0;
        const int rc = mosquitto_loop(mosq_, kLoopTimeoutMs, 1);
        if (finishing_.load()) {
            break;
        }
        if (rc == MOSQ_ERR_SUCCESS) {
            continue;
        }
        // onConnect() counts accepted sessions. If the count was 2 when the attempt began, 3 now
        // means an established connection failed, while 2 means the broker never accepted it.
        const bool wasConnected = sessions_.load() != sessionsBefore;
        std::string why;
        // The most specific cause comes first: the broker's own refusal, then TLS, then a system
        // error. What remains is worded by whether a session had been accepted.
        if (!refusal_.empty()) {
            why = "refused the connection: " + refusal_;
        } else if (rc == MOSQ_ERR_TLS) {
            why = "TLS failed" + (lastTlsError_.empty() ? "" : ": " + lastTlsError_);
        } else if (rc == MOSQ_ERR_ERRNO && errno != 0) {
            why = std::strerror(errno);
        } else if (!wasConnected && rc == MOSQ_ERR_KEEPALIVE) {
            why = "no answer to the connection request within " +
                  formatInt(settings_.keepAlive.count()) + " s";
        } else if (!wasConnected) {
            why = "the broker closed the connection before accepting it (" +
                  std::string(mosquitto_strerror(rc)) + ")";
        } else if (rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_KEEPALIVE || rc == MOSQ_ERR_ERRNO) {
            why = "the connection was lost";
        } else {
            why = mosquitto_strerror(rc);
        }
        const auto wait = backoff.next();
        reportFailure(why, wait);
        waitBeforeRetry(wait);
    }
}

// A refusal is only stored here; run() logs it with the waiting time once the loop reports the
// failure.
void BrokerLink::onConnect(int code) {
    if (code != 0) {
        refusal_ = mosquitto_connack_string(code);
        // The text is continued with "; trying again in", so its full stop is dropped.
        if (!refusal_.empty() && refusal_.back() == '.') {
            refusal_.pop_back();
        }
        // In MQTT 3.1.1, code 4 is a bad user name or password and code 5 is not authorized.
        if (code == 4 || code == 5) {
            refusal_ += " (check the --credentials file)";
        }
        return;
    }
    // The state is updated before changed_ runs, so a caller woken by it already sees the new
    // connection.
    connected_.store(true);
    sessions_.fetch_add(1);
    resetBackoff_.store(true);
    log("connected to the broker " + brokerName() + " as " + settings_.clientId);
    if (changed_) {
        changed_();
    }
}

void BrokerLink::onDisconnect(int rc) {
    (void)rc;
    // The exchange lets changed_ run only if the link counted as connected; an attempt that was
    // never accepted passes silently.
    if (connected_.exchange(false) && changed_) {
        changed_();
    }
}

void BrokerLink::onPublish(int mid) {
    std::lock_guard guard(mutex_);
    // Other messages are reported here too, so the id must match. Until finish() has set
    // awaitedMid_, nothing does.
    if (awaitedMid_ && *awaitedMid_ == mid) {
        receiptArrived_ = true;
        wake_.notify_all();
    }
}

void BrokerLink::onLog(int level, const char* text) {
    if (text == nullptr) {
        return;
    }
    // Every error line is kept, TLS or not, but run() quotes it only when the loop returns
    // MOSQ_ERR_TLS.
    if (level == MOSQ_LOG_ERR) {
        // The library names the TLS fault ("certificate verify failed") only here.
        lastTlsError_ = text;
        logDebug(std::string("libmosquitto: ") + text);
    } else if (level == MOSQ_LOG_WARNING) {
        log(LogLevel::Warning, std::string("libmosquitto: ") + text);
    } else {
        logDebug(std::string("libmosquitto: ") + text);
    }
}

} // namespace vantrel::mqtt
