// Checks that the numeric version comparison is a consistent order on arbitrary texts.
#include "update/VersionCompare.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    // Three texts separated by newlines (missing ones are empty).
    const auto first = all.find('\n');
    const std::string_view a = all.substr(0, first);
    const std::string_view rest = first == std::string_view::npos ? "" : all.substr(first + 1);
    const auto second = rest.find('\n');
    const std::string_view b = rest.substr(0, second);
    const std::string_view c = second == std::string_view::npos ? "" : rest.substr(second + 1);

    const auto ab = relay::compareVersionNumeric(a, b);
    const auto ba = relay::compareVersionNumeric(b, a);
    if (ab != (0 <=> ba)) {
        std::abort(); // not antisymmetric
    }
    if (relay::compareVersionNumeric(a, a) != 0) {
        std::abort(); // not reflexive
    }
    const auto bc = relay::compareVersionNumeric(b, c);
    if (ab <= 0 && bc <= 0 && relay::compareVersionNumeric(a, c) > 0) {
        std::abort(); // not transitive
    }
    return 0;
}
