#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace vantrel {

/// The user's configuration folder: $XDG_CONFIG_HOME when absolute, else $HOME/.config.
std::filesystem::path configHome();

/// The folder that `$XDG_CONFIG_HOME/user-dirs.dirs` (as xdg-user-dirs writes it) gives the
/// key `XDG_<name>_DIR`, with "$HOME" expanded; nothing when the file or the key is missing
/// or the value is neither absolute nor under $HOME.
std::optional<std::filesystem::path> userDirsEntry(std::string_view name);

/// The user's documents folder, as xdg-user-dir DOCUMENTS finds it: $XDG_DOCUMENTS_DIR, else
/// the folder user-dirs.dirs names when it exists, else ~/Documents when it exists, else the
/// home folder (empty without $HOME).
std::filesystem::path documentsDirectory();

} // namespace vantrel
