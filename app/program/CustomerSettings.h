#pragma once

#include <filesystem>

namespace relay {

/// The `Customer` property list: the user's copy of the shipped settings, holding the two
/// switches ("autoStart", "enableLogging") and whatever other keys it came with.
class CustomerSettings {
public:
    /// The two switches as the file gives them.
    struct Switches {
        bool isAutoStart = false;     ///< "autoStart"
        bool isEnableLogging = false; ///< "enableLogging"
    };

    /// The store at `userFile`, seeded from `shippedFile` when missing.
    CustomerSettings(std::filesystem::path userFile, std::filesystem::path shippedFile);

    /// $XDG_CONFIG_HOME/vantrel-relay/Customer.plist ($HOME/.config when unset).
    static std::filesystem::path defaultUserPath();

    /// The user's copy, the file read and rewritten (`path`).
    const std::filesystem::path& path() const { return userFile_; }

    /// Copies the shipped file to the user's copy when that is missing, atomically; false
    /// (and a log line) when the user's copy still does not exist afterwards.
    bool seedIfMissing() const;
    /// When the user's copy is there but holds no settings (cut short, garbage, too large, a
    /// directory), moves it aside to "<file>.corrupt" so that seedIfMissing makes a new one,
    /// and says so; true when it did. A file it may not read is left where it is.
    bool setAsideIfDamaged() const;
    /// Reads both switches; NO for a missing or unreadable file or a missing key.
    Switches read() const;
    /// Rewrites the file with both switches as booleans, every other key kept, atomically.
    /// Writes nothing when the file cannot be read as a dictionary. False when nothing was
    /// written (said in the log).
    bool updateInfoList(bool isAutoStart, bool isEnableLogging) const;

private:
    std::filesystem::path userFile_;    ///< the user's copy
    std::filesystem::path shippedFile_; ///< the copy in the resources
};

} // namespace relay
