#pragma once

#include "platform/EventLoop.h"
#include "platform/Executor.h"

#include <functional>
#include <memory>

namespace relay {

/// Follows the system's sleep and wake through logind on the system bus, whose descriptor and
/// timeout the event loop waits on: before a sleep the `willSleep` handler runs on the main
/// queue, after a wake `didWake`. While the relay runs it holds a delay inhibitor, let go only
/// once `willSleep` has run, so the machine does not suspend with the headset port open.
/// Without a system bus or logind there is one log line and nothing else; the relay never
/// waits for the bus.
class SleepWatcher {
public:
    /// What runs on the main queue at sleep or wake.
    using Handler = std::function<void()>;

    /// A watcher that posts to `mainQueue` and talks to the bus on `loop`, both of which must
    /// outlive it; nothing starts yet.
    SleepWatcher(vantrel::Executor& mainQueue, Handler willSleep, Handler didWake,
                 vantrel::EventLoop& loop = vantrel::coreLoop());
    /// Leaves the bus and lets the inhibitor go; not on the loop's thread while the loop
    /// waits for it.
    ~SleepWatcher();

    SleepWatcher(const SleepWatcher&) = delete;
    SleepWatcher& operator=(const SleepWatcher&) = delete;

    /// Connects to the system bus ($DBUS_SYSTEM_BUS_ADDRESS, else the standard one) on the
    /// loop and starts following it; returns at once. Call once.
    void start();

private:
    struct State;
    vantrel::EventLoop& loop_;
    std::shared_ptr<State> state_; ///< shared with the loop's waits and the posted tasks
};

} // namespace relay
