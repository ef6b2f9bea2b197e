#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace relay {

/// The user's login item for the relay, as an XDG autostart entry.
class LoginItem {
public:
    /// Manages entries in `autostartDir` that start `programPath` (an absolute path); with a
    /// `settingsDir` (absolute), the entry of the relay that runs with the settings there
    /// ("vantrel-relay-<instance>.desktop", starting it with --settings-dir), so each relay
    /// of several has its own and none removes another's.
    LoginItem(std::filesystem::path autostartDir, std::filesystem::path programPath,
              std::filesystem::path settingsDir = {});

    /// $XDG_CONFIG_HOME/autostart ($HOME/.config/autostart when the variable is unset).
    static std::filesystem::path defaultAutostartDir();
    /// The absolute path of the running program (/proc/self/exe).
    static std::filesystem::path currentProgramPath();

    /// Writes the entry ("vantrel-relay.desktop") starting the program; an existing entry of
    /// that name is replaced. A failure is logged and changes nothing.
    void addAppAsLoginItem() const;
    /// Removes every autostart entry whose Exec program resolves to the program and that
    /// starts it with this entry's settings folder (none: no --settings-dir); entries of other
    /// programs or folders, and entries that cannot be read, are left alone.
    void deleteAppFromLoginItem() const;

    /// The entry's file name.
    static constexpr const char* kFileName = "vantrel-relay.desktop";

    /// The desktop entry that starts `programPath` with `settingsDir` (empty: none).
    static std::string desktopEntryText(const std::filesystem::path& programPath,
                                        const std::filesystem::path& settingsDir = {});
    /// The file name of the entry.
    std::string fileName() const;
    /// Quotes one argument for an Exec value and applies the value's string escapes.
    static std::string quoteExecArgument(std::string_view argument);
    /// The program (first argument) of an Exec value as written in the file, unescaped;
    /// nullopt when the value is malformed.
    static std::optional<std::string> execProgram(std::string_view execValue);

private:
    /// Whether `program`, as named in an Exec value, resolves to programPath_.
    bool resolvesToProgram(const std::string& program) const;

    std::filesystem::path autostartDir_; ///< the autostart directory
    std::filesystem::path programPath_;  ///< the program the entries start
    std::filesystem::path settingsDir_;  ///< its --settings-dir, empty for none
};

} // namespace relay
