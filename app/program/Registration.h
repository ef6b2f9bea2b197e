#pragma once

#include "platform/PropertyList.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace relay {

class Resources;

/// Every notification name the relay registers, in registration order.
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

/// The registration dictionary, built anew: "ApplicationName", "AllNotifications" (the 19
/// names in order), "DefaultNotifications" (all but "Sync started" and "Sync finished") and
/// "HumanReadableNames" (each name to the text of its localisation key).
vantrel::PlistValue::Dictionary registrationDictionaryFromDelegate(const Resources& resources);

/// The bytes of the image resource "icon", read once and then kept; a missing resource is
/// looked for again at the next call.
class AppLogo {
public:
    /// A cache over the images of `resources`, which must outlive it.
    explicit AppLogo(const Resources& resources) : resources_(resources) {}

    /// The icon's bytes, or nullptr when there is no such resource.
    std::shared_ptr<const std::vector<std::uint8_t>> get();

private:
    const Resources& resources_;                                ///< where the icon is looked up
    std::mutex mutex_;                                          ///< guards logoData_
    std::shared_ptr<const std::vector<std::uint8_t>> logoData_; ///< the cached bytes
};

/// The notification icon of this process (from Resources::mainResources()), cached.
std::shared_ptr<const std::vector<std::uint8_t>> getAppLogo();

/// Whether failure notifications need the rate limit on a system with this version text:
/// it contains "10.7." with its trailing point.
bool needCheckNotifier(std::string_view operatingSystemVersion);

/// The operating system's version text: kernel name, release and version.
std::string operatingSystemVersionString();

/// needCheckNotifier on this system's version text, logged as "version :<text>".
bool needCheckNotifier();

} // namespace relay
