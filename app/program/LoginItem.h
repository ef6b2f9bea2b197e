#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace relay {

/// The user's login item for the relay, as an XDG autostart entry.
class LoginItem {
public:
    /// Manages entries in `autostartDir` that start `programPath` (an absolute path).
    LoginItem(std::filesystem::path autostartDir, std::filesystem::path programPath);

    /// $XDG_CONFIG_HOME/autostart ($HOME/.config/autostart when the variable is unset).
    static std::filesystem::path defaultAutostartDir();
    /// The absolute path of the running program (/proc/self/exe).
    static std::filesystem::path currentProgramPath();

    /// Writes "vantrel-relay.desktop" starting the program; an existing entry of that name is
    /// replaced. A failure is logged and changes nothing.
    void addAppAsLoginItem() const;
    /// Removes every autostart entry whose Exec program resolves to the program; entries of
    /// other programs, and entries that cannot be read, are left alone.
    void deleteAppFromLoginItem() const;

    /// The entry's file name.
    static constexpr const char* kFileName = "vantrel-relay.desktop";

    /// The desktop entry that starts `programPath`.
    static std::string desktopEntryText(const std::filesystem::path& programPath);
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
};

} // namespace relay
