#pragma once

#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

namespace vantrel {

/// How much of a text the number must fill.
enum class NumberExtent {
    /// The whole text is the number: a command-line value like "12x", " 12" or "" is an error.
    Whole,
    /// The number the text starts with, after blanks (space, tab) and one '+', as a numeric
    /// setting stored as a string is read: " +2.5 s" is 2.5, "s" has no number.
    Leading,
};

/// Reads a decimal number (an integer type or double) independently of the locale. Gives
/// nothing when there is no number or it does not fit the type; a '-' before an unsigned
/// type's digits is no number.
template <typename T>
std::optional<T> parseNumber(std::string_view text, NumberExtent extent = NumberExtent::Whole) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    if (extent == NumberExtent::Leading) {
        while (begin < end && (*begin == ' ' || *begin == '\t')) {
            ++begin;
        }
        if (begin < end && *begin == '+') {
            ++begin;
        }
    }
    T value{};
    const auto [ptr, ec] = std::from_chars(begin, end, value);
    if (ec != std::errc() || (extent == NumberExtent::Whole && ptr != end)) {
        return std::nullopt;
    }
    return value;
}

} // namespace vantrel
