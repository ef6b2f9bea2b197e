/*
 * Loads the icon file on demand and hands out shared ownership of the same bytes afterwards.
 */
#include "program/AppLogo.h"

#include "program/Resources.h"

#include <fstream>
#include <iterator>

namespace relay {

std::shared_ptr<const std::vector<std::uint8_t>> AppLogo::get() {
    // Held across the read too, so callers arriving together do not each load the file.
    std::lock_guard guard(mutex_);
    if (logoData_) {
        return logoData_;
    }
    const auto path = resources_.pathForImageResource("icon");
    if (!path) {
        return nullptr;
    }
    std::ifstream in(*path, std::ios::binary);
    // A file that cannot be opened is not cached either, so the next call tries again.
    if (!in) {
        return nullptr;
    }
    auto bytes = std::make_shared<std::vector<std::uint8_t>>((std::istreambuf_iterator<char>(in)),
                                                             std::istreambuf_iterator<char>());
    logoData_ = std::move(bytes);
    return logoData_;
}

std::shared_ptr<const std::vector<std::uint8_t>> getAppLogo() {
    return Resources::mainResources().notificationIcon();
}

} // namespace relay
