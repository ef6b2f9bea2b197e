#pragma once

#include "relayworld/TempDir.h"

#include <string>
#include <sys/types.h>

namespace vantrel::test {

/// A bus daemon of the test's own, set up like a system bus; programs find it through
/// DBUS_SYSTEM_BUS_ADDRESS=address().
class PrivateBus {
public:
    /// Starts the daemon and waits until it accepts connections; throws when it does not.
    PrivateBus();
    /// Stops the daemon.
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    /// "unix:path=...".
    const std::string& address() const { return address_; }

private:
    relayworld::TempDir dir_; ///< the socket and the configuration
    std::string address_;     ///< the bus address
    pid_t daemon_ = -1;       ///< the dbus-daemon
};

} // namespace vantrel::test
