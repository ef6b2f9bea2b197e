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

/// The start-up version guard: stores `version` under "defaultVersion" (and synchronises)
/// when no version is stored yet; returns false when the stored version is above `version`,
/// that is when this start must end at once.
bool applyVersionGuard(vantrel::UserDefaults& defaults, const std::string& version);

} // namespace relay
