#pragma once

#include "platform/PropertyList.h"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel {

/// The program's user defaults: typed values by key, kept in memory and persisted as an XML
/// property list by synchronize. Every operation is safe from any thread.
class UserDefaults {
public:
    /// Loads `file` (a missing, unreadable or corrupt file gives an empty store; a corrupt
    /// one is renamed aside first so that the next synchronize cannot destroy it).
    explicit UserDefaults(std::filesystem::path file);
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    /// $XDG_CONFIG_HOME/vantrel-relay/defaults.plist ($HOME/.config when the variable is unset).
    static std::filesystem::path defaultPath();

    /// The file this store reads and writes.
    const std::filesystem::path& path() const { return file_; }

    /// The stored value, of whatever type, or nullopt when the key has none.
    std::optional<PlistValue> objectForKey(std::string_view key) const;
    /// The value as a boolean (NO when absent; numbers and texts as the platform reads them).
    bool boolForKey(std::string_view key) const;
    /// The text stored under `key` (numbers in their text form), or nullopt.
    std::optional<std::string> stringForKey(std::string_view key) const;
    /// The value as an integer (0 when absent or not a number or numeric text).
    std::int64_t integerForKey(std::string_view key) const;
    /// The value as a double (0 when absent or not a number or numeric text).
    double doubleForKey(std::string_view key) const;

    /// Stores any property-list value.
    void setObjectForKey(PlistValue value, std::string_view key);
    /// Stores a boolean.
    void setBoolForKey(bool value, std::string_view key);
    /// Stores an integer.
    void setIntegerForKey(std::int64_t value, std::string_view key);
    /// Stores a double.
    void setDoubleForKey(double value, std::string_view key);
    /// Forgets the key.
    void removeObjectForKey(std::string_view key);

    /// Writes the store to its file atomically when it changed since the last write; false
    /// (and one log line) when the write failed.
    bool synchronize();

private:
    /// Reads the file at construction; says in the log what it found when that is not a store.
    void load();

    std::filesystem::path file_;          ///< where the store lives
    mutable std::mutex mutex_;            ///< guards values_ and generation_
    PlistValue::Dictionary values_;       ///< the current values
    std::uint64_t generation_ = 0;        ///< counts changes, so synchronize skips no-ops
    std::mutex writeMutex_;               ///< one write at a time, the newest snapshot last
    std::uint64_t writtenGeneration_ = 0; ///< generation_ of the last successful write
};

/// Chooses the file of standardUserDefaults(); effective only before its first use (false
/// afterwards, when the existing store is kept).
bool setStandardUserDefaultsPath(std::filesystem::path file);

/// The process-wide store, created on first use from the chosen path or defaultPath().
UserDefaults& standardUserDefaults();

} // namespace vantrel
