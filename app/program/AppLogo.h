#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace relay {

class Resources;

/// The bytes of the image resource "icon", read once and then kept; a missing resource is
/// looked for again at the next call. Safe from any thread.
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

/// The notification icon of this process: the cached icon of Resources::mainResources().
std::shared_ptr<const std::vector<std::uint8_t>> getAppLogo();

} // namespace relay
