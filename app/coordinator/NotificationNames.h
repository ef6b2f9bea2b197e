#pragma once

#include <array>
#include <string_view>

namespace relay {

/// Every notification name the relay registers with the notification service, in
/// registration order.
inline constexpr std::array<std::string_view, 19> kNotificationNames = {
    "USB Device Connected",
    "USB Device Disconnected",
    "Volume Mounted",
    "Volume Unmounted",
    "Bluetooth Device Connected",
    "Bluetooth Device Disconnected",
    "FireWire Device Connected",
    "FireWire Device Disconnected",
    "Network Link Up",
    "Network Link Down",
    "IP Acquired",
    "IP Released",
    "AirPort Connected",
    "AirPort Disconnected",
    "Sync started",
    "Sync finished",
    "Switched to A/C Power",
    "Switched to Battery Power",
    "Switched to UPS Power"};

/// The one name every notification of the relay is posted under.
inline constexpr const char* kPostedNotificationName = "FireWire Device Disconnected";

/// The fixed name the relay registers with the notification service.
inline constexpr const char* kRegistrationApplicationName = "Vantrel Relay";

} // namespace relay
