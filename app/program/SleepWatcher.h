#pragma once

#include "platform/Executor.h"
#include "platform/Thread.h"

#include <functional>
#include <memory>

namespace relay {

/// Follows the system's sleep and wake through logind on the system bus, on a thread of its
/// own: before a sleep the `willSleep` handler runs on the main queue, after a wake
/// `didWake`. While the relay runs it holds a delay inhibitor, let go only once `willSleep`
/// has run, so the machine does not suspend with the headset port open. Without a system bus
/// or logind there is one log line and nothing else; the relay never waits for the bus.
class SleepWatcher {
public:
    /// What runs on the main queue at sleep or wake.
    using Handler = std::function<void()>;

    /// A watcher that posts to `mainQueue`, which must outlive it; nothing starts yet.
    SleepWatcher(vantrel::Executor& mainQueue, Handler willSleep, Handler didWake);
    /// Stops the thread and lets the inhibitor go.
    ~SleepWatcher();

    SleepWatcher(const SleepWatcher&) = delete;
    SleepWatcher& operator=(const SleepWatcher&) = delete;

    /// Connects to the system bus ($DBUS_SYSTEM_BUS_ADDRESS, else the standard one) and
    /// starts following it; returns at once. Call once.
    void start();

private:
    struct State;
    std::shared_ptr<State> state_; ///< shared with the thread and the posted tasks
    vantrel::Thread thread_;       ///< talks to the bus
};

} // namespace relay
