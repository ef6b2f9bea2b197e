/*
 * Keeps one MQTT connection alive on its own thread and carries messages and their receipts
 * between that thread and the caller. start() sets up the client and launches run(), which
 * connects, turns the library's loop and, after a failure, waits and begins again with a renewed
 * client. publish() hands messages over from other threads and notes those that expect a receipt;
 * onPublish() moves them to a list that takeReceipts() empties. A receipt overdue by the
 * keep-alive interval makes the link cut the connection itself. finish() sends a last status and
 * ends the thread.
 */
#include "BrokerLink.h"

#include "Backoff.h"

#include "platform/Log.h"
#include "platform/NumberFormat.h"

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>

namespace vantrel::mqtt {
namespace {

using namespace std::chrono_literals;

// The longest one turn of the library's loop sleeps; keep-alive pings need no more.
constexpr int kLoopTimeoutMs = 1000;

// Rounds to the nearest tenth in whole numbers: 1250 ms gives (1250 + 50) / 100 = 13 tenths,
// printed as "1.3 s".
std::string seconds(std::chrono::milliseconds wait) {
    const auto tenths = (wait.count() + 50) / 100;
    return formatInt(tenths / 10) + "." + formatInt(tenths % 10) + " s";
}

// The pointer is the `this` given to mosquitto_new() and mosquitto_reinitialise(). The library's C
// callbacks cannot capture anything, so this is their way back to the object.
BrokerLink* linkOf(void* userdata) {
    return static_cast<BrokerLink*>(userdata);
}

} // namespace

// The library has to be initialised before its other functions are used and cleaned up after them,
// so this object must outlive every BrokerLink.
MosquittoLibrary::MosquittoLibrary() {
    mosquitto_lib_init();
}

MosquittoLibrary::~MosquittoLibrary() {
    mosquitto_lib_cleanup();
}

BrokerLink::BrokerLink(Settings settings, std::function<void()> changed)
    : settings_(std::move(settings)), changed_(std::move(changed)) {}

// After finish() the thread is already joined and only the client is left to free. Otherwise the
// thread is stopped here without a last status, and the client is destroyed only once nothing runs
// on it.
BrokerLink::~BrokerLink() {
    if (thread_.joinable()) {
        finishing_.store(true);
        { std::lock_guard guard(mutex_); }
        // The empty lock just before closes a gap: waitBeforeRetry() may have tested finishing_
        // but not yet be asleep. Without the lock this notice could be lost and the join would
        // last for the whole retry wait.
        wake_.notify_all();
        mosquitto_disconnect(mosq_);
        thread_.join();
    }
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

// On failure no thread exists and `error` says why; a client already made is freed by the
// destructor. The `true` asks for a clean session, so the broker keeps nothing for this client
// between connections.
bool BrokerLink::start(std::string& error) {
    mosq_ = mosquitto_new(settings_.clientId.c_str(), true, this);
    if (mosq_ == nullptr) {
        error = std::string("cannot create the MQTT client: ") + std::strerror(errno);
        return false;
    }
    if (!configure(error)) {
        return false;
    }
    thread_ = std::thread([this] { run(); });
    return true;
}

// Runs once from start(), before the thread exists, and again from run() for each renewed client,
// since reinitialising clears options, callbacks, will and login alike. A setting made elsewhere
// would be gone after the first reconnect.
bool BrokerLink::configure(std::string& error) {
    // Other threads publish; the library's own writes then all happen on the link's thread.
    mosquitto_threaded_set(mosq_, true);
    // The refusal codes that onConnect() tests are those of MQTT 3.1.1 and depend on this choice.
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // Each raw message is small and goes out alone: waiting to coalesce it with the next one
    // (Nagle's algorithm against the broker's delayed acknowledgement) would hold it for tens
    // of milliseconds.
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    // Everything the caller hands over goes on the wire at once; the caller bounds it.
    mosquitto_int_option(mosq_, MOSQ_OPT_SEND_MAXIMUM, settings_.maxInFlight);
    mosquitto_connect_callback_set(
        mosq_, [](mosquitto*, void* self, int code) { linkOf(self)->onConnect(code); });
    mosquitto_disconnect_callback_set(
        mosq_, [](mosquitto*, void* self, int rc) { linkOf(self)->onDisconnect(rc); });
    mosquitto_publish_callback_set(
        mosq_, [](mosquitto*, void* self, int mid) { linkOf(self)->onPublish(mid); });
    mosquitto_log_callback_set(mosq_, [](mosquitto*, void* self, int level, const char* text) {
        linkOf(self)->onLog(level, text);
    });
    // The will travels in the connection request, so it has to be set before connecting. It goes
    // out at QoS 1 and retained, like the last status that finish() sends.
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
                // An unreadable file comes back as an invalid argument, whose general text would
                // not point the user to the file.
                error = "cannot use the certificate authority " + *settings_.cafile + ": " +
                        (rc == MOSQ_ERR_INVAL ? std::string("the file cannot be read")
                                              : std::string(mosquitto_strerror(rc)));
                return false;
            }
        } else {
            mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
            rc = mosquitto_tls_set(mosq_, nullptr, "/etc/ssl/certs", nullptr, nullptr, nullptr);
            if (rc != MOSQ_ERR_SUCCESS) {
                error = std::string("cannot use the system's certificate authorities: ") +
                        mosquitto_strerror(rc);
                return false;
            }
        }
    }
    return true;
}

// May be called from any thread. The locks are taken in the order clientMutex_, receiptsMutex_.
// clientMutex_ keeps run() from reinitialising the client during the call. `handed` is filled only
// for a queued message with QoS above 0; at QoS 0 there is no receipt to match.
BrokerLink::Sent BrokerLink::publish(const std::string& topic, std::string_view payload, int qos,
                                     bool retain, Receipt* handed) {
    std::lock_guard client(clientMutex_);
    if (!connected_.load()) {
        return Sent::NotConnected;
    }
    // Held over the call, so that a receipt that comes at once finds its message awaited.
    std::lock_guard guard(receiptsMutex_);
    int mid = 0;
    // As the client is marked threaded, this call queues the message and leaves the writing to the
    // link's thread. onPublish() therefore does not run inside it, where it would wait for the
    // receiptsMutex_ held here.
    const int rc = mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                     payload.data(), qos, retain);
    if (rc == MOSQ_ERR_SUCCESS) {
        if (qos > 0) {
            awaiting_.emplace(mid, std::chrono::steady_clock::now());
            if (handed != nullptr) {
                *handed = {awaitingSession_, mid};
            }
        }
        return Sent::Queued;
    }
    // A connection that broke after the check above is no fault of the message: the caller may
    // keep it for the next connection, whereas Refused means this message was not accepted.
    if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST) {
        return Sent::NotConnected;
    }
    log(LogLevel::Warning,
        "the broker link refused a message for " + topic + ": " + mosquitto_strerror(rc));
    return Sent::Refused;
}

// Must not run on the link's own thread, so not from `changed_`, because it joins that thread. A
// second call finds nothing to join and returns.
void BrokerLink::finish(const std::string& topic, std::string_view payload,
                        std::chrono::milliseconds timeout) {
    if (!thread_.joinable()) {
        return;
    }
    if (connected_.load()) {
        int mid = 0;
        // mutex_ is taken before publishing, so a receipt that comes at once blocks in onPublish()
        // until awaitedMid_ is set and the wait has begun. Otherwise it would go unnoticed and the
        // full timeout would pass.
        std::unique_lock lock(mutex_);
        std::unique_lock client(clientMutex_);
        const int rc = mosquitto_publish(mosq_, &mid, topic.c_str(),
                                         static_cast<int>(payload.size()), payload.data(), 1, true);
        // Released before the wait, since run() needs this lock to renew the client should the
        // connection break meanwhile.
        client.unlock();
        if (rc == MOSQ_ERR_SUCCESS) {
            awaitedMid_ = mid;
            if (!wake_.wait_for(lock, timeout, [&] { return receiptArrived_; })) {
                log(LogLevel::Warning, "the broker did not confirm the last status in time");
            }
        }
    }
    // Set before the disconnect, so that run() sees an intended end when its loop turn returns,
    // and neither reports a failure nor connects again.
    finishing_.store(true);
    mosquitto_disconnect(mosq_);
    { std::lock_guard guard(mutex_); }
    wake_.notify_all();
    thread_.join();
    connected_.store(false);
}

// Sleeps for the retry time but wakes at once when the link is ending, also if finishing_ was set
// before the wait began.
void BrokerLink::waitBeforeRetry(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, wait, [&] { return finishing_.load(); });
}

void BrokerLink::reportFailure(const std::string& why, std::chrono::milliseconds wait) {
    log(LogLevel::Warning,
        "broker " + brokerName() + ": " + why + "; trying again in " + seconds(wait));
}

// Swapping empties the list under the lock, so each receipt is handed out once, in the order of
// arrival.
std::vector<BrokerLink::Receipt> BrokerLink::takeReceipts() {
    std::lock_guard guard(receiptsMutex_);
    std::vector<Receipt> taken;
    taken.swap(receipts_);
    return taken;
}

// Sleeps no longer than until the oldest awaited receipt falls due. With a 15 s interval and a
// message handed over 14.6 s ago that is 400 ms; an overdue one gives 0, and with none awaited it
// is 1000.
int BrokerLink::loopTimeoutMs() {
    std::lock_guard guard(receiptsMutex_);
    std::optional<std::chrono::steady_clock::time_point> oldest;
    for (const auto& [mid, since] : awaiting_) {
        oldest = oldest ? std::min(*oldest, since) : since;
    }
    if (!oldest) {
        return kLoopTimeoutMs;
    }
    // Rounded up, so the loop does not wake a fraction of a millisecond early and spin with zero
    // timeouts until the limit is reached.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        *oldest + settings_.keepAlive - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, kLoopTimeoutMs));
}

void BrokerLink::watchReceipts() {
    {
        std::lock_guard guard(receiptsMutex_);
        const auto now = std::chrono::steady_clock::now();
        const bool late = std::any_of(awaiting_.begin(), awaiting_.end(), [&](const auto& entry) {
            return now - entry.second >= settings_.keepAlive;
        });
        // `stalled_` lets the shutdown happen once per connection; run() clears it before the next
        // attempt and reads it to name the cause.
        if (!late || stalled_) {
            return;
        }
        stalled_ = true;
    }
    // A broker that stopped, or a path that drops everything without a reset, would hold the
    // connection for as long as TCP retries; ending it here makes room for a new one, and the
    // next turn of the loop sees the end.
    ::shutdown(mosquitto_socket(mosq_), SHUT_RDWR);
}

std::string BrokerLink::tlsFailure() const {
    return "TLS failed" + (lastTlsError_.empty() ? "" : ": " + lastTlsError_);
}

// Each turn either starts a connection or runs the library's loop once. Every failure sets
// `broken`, waits and comes back to the top, so all reconnecting goes through one place.
void BrokerLink::run() {
    Backoff backoff(settings_.firstRetry, settings_.retryCap);
    bool fresh = true;                // the client is as start() made it
    bool broken = false;              // the last attempt or connection failed: start anew
    std::uint64_t sessionsBefore = 0; // a failure with no new session was never connected
    const std::string host = settings_.broker.host;
    // The library refuses a keep-alive below 5 s; receipts are watched at the interval given.
    const int keepAlive = static_cast<int>(std::max<long long>(5, settings_.keepAlive.count()));
    while (!finishing_.load()) {
        // The backoff is local to this thread's function; onConnect() only raises a flag, and the
        // waits start from the shortest again after a connection that was accepted.
        if (resetBackoff_.exchange(false)) {
            backoff.reset();
        }
        if (broken || mosquitto_socket(mosq_) < 0) {
            broken = false;
            if (!fresh) {
                // A new client for each connection: what the last one held unconfirmed is the
                // caller's to send again, and the library must not send it a second time.
                std::string error;
                bool ready = false;
                {
                    std::lock_guard client(clientMutex_);
                    ready = mosquitto_reinitialise(mosq_, settings_.clientId.c_str(), true, this) ==
                                MOSQ_ERR_SUCCESS &&
                            configure(error);
                }
                if (!ready) {
                    const auto wait = backoff.next();
                    reportFailure(error.empty() ? "cannot make the MQTT client anew" : error, wait);
                    waitBeforeRetry(wait);
                    broken = true;
                    continue;
                }
            }
            // Cleared before the attempt, so even an attempt that fails at once is followed by a
            // renewed client.
            fresh = false;
            {
                std::lock_guard guard(receiptsMutex_);
                // Message ids may repeat on the new client, so old entries could be mistaken for
                // new ones. Receipts already collected in receipts_ stay, as each carries its
                // session number.
                awaiting_.clear();
                stalled_ = false;
            }
            refusal_.clear();
            lastTlsError_.clear();
            sessionsBefore = sessions_.load();
            errno = 0;
            // Asynchronous, so that a host that drops the packets keeps no thread waiting;
            // the keep-alive interval then ends the attempt.
            const int rc =
                mosquitto_connect_async(mosq_, host.c_str(), settings_.broker.port, keepAlive);
            if (rc != MOSQ_ERR_SUCCESS) {
                // On loopback the TLS handshake may fail within this call already.
                const std::string why = rc == MOSQ_ERR_TLS     ? tlsFailure()
                                        : rc == MOSQ_ERR_ERRNO ? std::strerror(errno)
                                        : rc == MOSQ_ERR_EAI   ? "cannot find the host " + host
                                                             : std::string(mosquitto_strerror(rc));
                const auto wait = backoff.next();
                reportFailure(why, wait);
                waitBeforeRetry(wait);
                broken = true;
                continue;
            }
        }
        // Zeroed so that a value left over from an earlier call is not reported below as the cause
        // of this failure.
        errno = 0;
        const int rc = mosquitto_loop(mosq_, loopTimeoutMs(), 1);
        if (finishing_.load()) {
            break;
        }
        if (rc == MOSQ_ERR_SUCCESS) {
            watchReceipts();
            continue;
        }
        // The session count is compared because connected_ no longer tells: onDisconnect() may
        // have cleared it before the loop returned.
        const bool wasConnected = sessions_.load() != sessionsBefore;
        bool stalled = false;
        {
            std::lock_guard guard(receiptsMutex_);
            stalled = stalled_;
        }
        std::string why;
        // Tested first because the link's own shutdown looks like an ordinary lost connection from
        // here. The later cases run from the most telling cause to the library's general text.
        if (stalled) {
            why = "no receipt for a message within " + formatInt(settings_.keepAlive.count()) +
                  " s (the broker or the way to it hangs)";
        } else if (!refusal_.empty()) {
            why = "refused the connection: " + refusal_;
        } else if (rc == MOSQ_ERR_TLS) {
            why = tlsFailure();
        } else if (rc == MOSQ_ERR_ERRNO && errno != 0) {
            why = std::strerror(errno);
        } else if (!wasConnected && rc == MOSQ_ERR_KEEPALIVE) {
            why = "no answer to the connection request within " + formatInt(keepAlive) + " s";
        } else if (!wasConnected) {
            why = "the broker closed the connection before accepting it (" +
                  std::string(mosquitto_strerror(rc)) + ")";
        } else if (rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_KEEPALIVE || rc == MOSQ_ERR_ERRNO) {
            why = "the connection was lost";
        } else {
            why = mosquitto_strerror(rc);
        }
        // The loop may end with the socket still open (a protocol error, say).
        if (connected_.exchange(false) && changed_) {
            changed_();
        }
        broken = true;
        const auto wait = backoff.next();
        reportFailure(why, wait);
        waitBeforeRetry(wait);
    }
}

// Runs inside the library's loop on the link's thread. A refusal is only noted here; run() reports
// it when the loop ends.
void BrokerLink::onConnect(int code) {
    if (code != 0) {
        refusal_ = mosquitto_connack_string(code);
        if (!refusal_.empty() && refusal_.back() == '.') {
            refusal_.pop_back();
        }
        // In MQTT 3.1.1 code 4 means a bad user name or password and 5 means not authorised.
        if (code == 4 || code == 5) {
            refusal_ += " (check the --credentials file)";
        }
        return;
    }
    {
        std::lock_guard guard(receiptsMutex_);
        // fetch_add() returns the old count, so with 2 sessions so far this one is number 3. It is
        // set before connected_ turns true; otherwise publish() could label a message with the
        // previous session.
        awaitingSession_ = sessions_.fetch_add(1) + 1;
    }
    connected_.store(true);
    resetBackoff_.store(true);
    log("connected to the broker " + brokerName() + " as " + settings_.clientId);
    if (changed_) {
        changed_();
    }
}

void BrokerLink::onDisconnect(int rc) {
    (void)rc;
    if (connected_.exchange(false) && changed_) {
        changed_();
    }
}

// Serves two waiters: messages from publish() become receipts for takeReceipts(), while the last
// status from finish() is not in awaiting_ and is matched by its id alone. The two locks are taken
// one after the other, never together.
void BrokerLink::onPublish(int mid) {
    bool receipt = false;
    {
        std::lock_guard guard(receiptsMutex_);
        // QoS 0 messages are reported here too, once written; they were never awaited.
        if (awaiting_.erase(mid) > 0) {
            receipts_.push_back({awaitingSession_, mid});
            receipt = true;
        }
    }
    {
        std::lock_guard guard(mutex_);
        if (awaitedMid_ && *awaitedMid_ == mid) {
            receiptArrived_ = true;
            wake_.notify_all();
        }
    }
    // Called with no lock held, so `changed_` may itself call takeReceipts() or publish().
    if (receipt && changed_) {
        changed_();
    }
}

// Errors are logged at debug level only, since run() puts the TLS one into its own failure report;
// warnings are passed on as they come.
void BrokerLink::onLog(int level, const char* text) {
    if (text == nullptr) {
        return;
    }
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
