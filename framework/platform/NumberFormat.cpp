/*
 * Turns numbers into text with std::to_chars, in stack buffers sized for the longest result: 317
 * characters for a double, 20 for a long long.
 */
#include "platform/NumberFormat.h"

#include <charconv>

namespace vantrel {

std::string formatFixed6(double value) {
    char buf[400];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 6);
    return std::string(buf, res.ptr);
}

std::string formatInt(long long value) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, res.ptr);
}

} // namespace vantrel
