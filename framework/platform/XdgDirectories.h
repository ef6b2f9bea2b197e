#pragma once

#include <filesystem>

namespace vantrel {

/// The user's configuration folder: $XDG_CONFIG_HOME when absolute, else $HOME/.config.
std::filesystem::path configHome();

} // namespace vantrel
