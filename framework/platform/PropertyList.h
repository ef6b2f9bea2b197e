#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

namespace vantrel {

/// Raw bytes of a <data> element.
struct PlistData {
    std::vector<std::uint8_t> bytes; ///< the decoded bytes
    /// Compares the bytes.
    bool operator==(const PlistData&) const = default;
};

/// A <date> element: time since 2001-01-01 00:00:00 UTC, as the format counts it.
struct PlistDate {
    std::int64_t seconds = 0;      ///< whole seconds since the reference date
    std::int32_t microseconds = 0; ///< fraction of the second
    /// Compares both parts.
    bool operator==(const PlistDate&) const = default;
};

/// One property-list value of any type, nesting arrays and dictionaries.
class PlistValue {
public:
    /// An ordered <array>.
    using Array = std::vector<PlistValue>;
    /// A <dict>; keys sorted, as the platform writes them.
    using Dictionary = std::map<std::string, PlistValue, std::less<>>;
    /// Every type a property list can hold.
    using Storage = std::variant<bool, std::int64_t, double, std::string, PlistData, PlistDate,
                                 Array, Dictionary>;

    /// An empty dictionary, the usual root.
    PlistValue() : storage_(Dictionary{}) {}
    /// A <true/> or <false/>.
    PlistValue(bool value) : storage_(value) {}
    /// An <integer>.
    PlistValue(std::int64_t value) : storage_(value) {}
    /// An <integer> from a plain int.
    PlistValue(int value) : storage_(std::int64_t{value}) {}
    /// A <real>.
    PlistValue(double value) : storage_(value) {}
    /// A <string>.
    PlistValue(std::string value) : storage_(std::move(value)) {}
    /// A <string> from a literal (so that text never turns into a boolean).
    PlistValue(const char* value) : storage_(std::string(value)) {}
    /// A <data>.
    PlistValue(PlistData value) : storage_(std::move(value)) {}
    /// A <date>.
    PlistValue(PlistDate value) : storage_(value) {}
    /// An <array>.
    PlistValue(Array value) : storage_(std::move(value)) {}
    /// A <dict>.
    PlistValue(Dictionary value) : storage_(std::move(value)) {}

    /// The value of type T, or nullptr when it holds another type.
    template <class T> const T* get() const { return std::get_if<T>(&storage_); }
    /// The value of type T for changing in place, or nullptr when it holds another type.
    template <class T> T* get() { return std::get_if<T>(&storage_); }
    /// The underlying variant, for visitors.
    const Storage& storage() const { return storage_; }

    /// Deep comparison of type and value.
    bool operator==(const PlistValue& other) const { return storage_ == other.storage_; }

private:
    Storage storage_; ///< the held value
};

/// Errors of reading a property list that are not system errors.
enum class PlistError {
    malformed = 1, ///< the bytes are no property list
    notDictionary, ///< a property list whose root is not a dictionary
    tooLarge,      ///< a file beyond the size a settings file can sensibly have
};

/// The category of PlistError values.
const std::error_category& plistErrorCategory();

/// Makes a std::error_code of a PlistError.
std::error_code make_error_code(PlistError error);

/// The platform's boolValue: numbers are YES when non-zero; texts by stringBoolValue; other
/// types are NO.
bool plistBoolValue(const PlistValue& value);

/// Parses an XML or binary property list; nullopt when the bytes are not one.
std::optional<PlistValue> parsePropertyList(std::string_view bytes);

/// Writes a value as an XML property list document.
std::string serializePropertyListXml(const PlistValue& value);

/// What reading a property list file gave: a dictionary, or why not.
struct PlistReadResult {
    std::optional<PlistValue::Dictionary> dictionary; ///< set when the file held a dictionary
    std::error_code error; ///< ENOENT for a missing file, another errno, or a PlistError
};

/// Reads a file whose root must be a dictionary.
PlistReadResult readPropertyListFile(const std::filesystem::path& file);

/// Writes a dictionary as an XML property list file, atomically.
std::error_code writePropertyListFile(const std::filesystem::path& file,
                                      const PlistValue::Dictionary& dictionary);

} // namespace vantrel

namespace std {
/// Lets PlistError convert to std::error_code.
template <> struct is_error_code_enum<vantrel::PlistError> : true_type {};
} // namespace std
