#pragma once

#include <compare>
#include <string>
#include <string_view>

namespace vantrel {
class UserDefaults;
}

namespace relay {

/// Compares two version texts as the platform's numeric string search does: runs of digits
/// compare by their numeric value (so "2.10" is above "2.9", and "1.01" equals "1.1"), every
/// other character by its byte value; when one text is a prefix of the other in that sense,
/// the shorter is the lower.
std::strong_ordering compareVersionNumeric(std::string_view left, std::string_view right);

/// Whether `text` is a version: one or more dot-separated parts, each beginning with a digit
/// ("2.0", "1.2.3-rc1"; not "zz.top", "", "1..2").
bool isVersionText(std::string_view text);

/// What the start-up version guard found under "defaultVersion".
struct VersionGuardOutcome {
    enum class Kind {
        Recorded, ///< nothing stored: `version` was stored
        Accepted, ///< a stored version not above `version`
        Repaired, ///< a stored text that is no version, replaced with `version`
        Newer,    ///< a stored version above `version`: this start must end
    };
    Kind kind = Kind::Recorded;
    std::string stored; ///< what was stored before (empty for Recorded)
};

/// The start-up version guard: stores `version` under "defaultVersion" (and synchronises)
/// when no version is stored yet or the stored text is no version (every other key kept);
/// Newer when the stored version is above `version`.
VersionGuardOutcome applyVersionGuard(vantrel::UserDefaults& defaults, const std::string& version);

} // namespace relay
