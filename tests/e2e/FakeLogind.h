#pragma once

#include "support/PrivateBus.h"

#include <atomic>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace relay::e2e {

/// A private bus daemon with a stand-in for logind on it: org.freedesktop.login1 answers
/// Inhibit with a descriptor whose release it sees, and emits PrepareForSleep on request.
/// The relay finds it through DBUS_SYSTEM_BUS_ADDRESS=address().
class FakeLogind {
public:
    /// Starts the bus daemon and the stand-in; throws when either cannot start.
    FakeLogind();
    /// Stops both.
    ~FakeLogind();
    FakeLogind(const FakeLogind&) = delete;
    FakeLogind& operator=(const FakeLogind&) = delete;

    /// The bus address.
    const std::string& address() const { return bus_.address(); }
    /// Inhibit calls answered so far.
    int inhibitCalls() const { return inhibitCalls_.load(); }
    /// Inhibitors handed out and not yet closed by the holder.
    int heldInhibitors();
    /// The what/mode of the last Inhibit call ("sleep/delay").
    std::string lastInhibit();
    /// Emits PrepareForSleep(`sleeping`).
    void prepareForSleep(bool sleeping);

private:
    /// Serves the bus until stopped.
    void serve();

    vantrel::test::PrivateBus bus_;      ///< the bus daemon
    std::atomic<bool> stop_{false};      ///< ends serve()
    std::atomic<bool> ready_{false};     ///< the name is owned
    std::atomic<int> inhibitCalls_{0};   ///< Inhibit calls answered
    std::mutex mutex_;                   ///< guards the members below
    std::vector<int> inhibitorReadEnds_; ///< our ends of the handed-out inhibitors
    std::string lastInhibit_;            ///< what/mode of the last call
    std::deque<bool> signalsToSend_;     ///< PrepareForSleep values not yet emitted
    std::thread thread_;                 ///< runs serve()
};

} // namespace relay::e2e
