#pragma once

#include "Backoff.h"
#include "BridgeCore.h"
#include "BridgeOptions.h"
#include "BrokerLink.h"

#include "relayclient/RecordFramer.h"

#include "platform/UniqueFd.h"

#include <optional>
#include <string>
#include <vector>

namespace vantrel::mqtt {

/// The bridge program: reads the relay as a raw-output client on the calling thread and hands
/// what BridgeCore decides to a BrokerLink. Runs until SIGINT, SIGTERM or SIGHUP; SIGUSR1 logs
/// a summary, SIGUSR2 and SIGALRM are ignored. The constructor blocks these signals for the
/// whole process (so construct it before any other thread starts).
class Bridge {
public:
    Bridge(BridgeOptions options, std::optional<Credentials> credentials);
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    /// Runs until a stop signal: 0 after a clean end, 1 when the broker link cannot start.
    int run();

private:
    using TimePoint = BridgeCore::TimePoint;

    void connectRelay(TimePoint now);
    void readRelay(TimePoint now);
    void dropRelay(TimePoint now, const std::string& why);
    void noticeBroker(TimePoint now);
    void flush();
    void finish();
    bool stopSignalled();
    void logSummary() const;
    int waitMs(TimePoint now) const;
    const std::string& topicOf(Outgoing::Kind kind) const;

    BridgeOptions options_;
    std::string relayName_;
    UniqueFd signals_;
    UniqueFd brokerEvents_; ///< an eventfd the link's thread signals
    BridgeCore core_;
    relayclient::RecordFramer framer_;
    BrokerLink link_;
    Backoff relayBackoff_;
    UniqueFd relay_;
    std::optional<TimePoint> relayRetryAt_;
    std::string lastRelayFailure_;
    std::uint64_t brokerSessions_ = 0;
    bool brokerUp_ = false;
    TimePoint readAt_{};
    std::vector<char> buffer_;
    std::string rawTopic_, blinkTopic_, dataTopic_, statusTopic_;
};

} // namespace vantrel::mqtt
