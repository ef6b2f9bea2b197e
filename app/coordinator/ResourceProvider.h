#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace relay {

/// What the coordinator takes from the program's resources: the texts its status item,
/// notifications and alerts show, and the icon of its notifications. The program finds its
/// resources; the coordinator never looks for files itself. Called from any thread.
class ResourceProvider {
public:
    virtual ~ResourceProvider() = default;

    /// The text of a localisation key in the user's language; "" when the key has no text.
    virtual std::string localizedString(std::string_view key) const = 0;
    /// The bytes of the notifications' icon, or nullptr when there is none.
    virtual std::shared_ptr<const std::vector<std::uint8_t>> notificationIcon() const = 0;
};

} // namespace relay
