#include "platform/StringBoolValue.h"

#include "platform/Utf8.h"

namespace vantrel {
namespace {

/// White space as the platform's string class skips it: tab and the space separators (Zs).
bool isBoolWhiteSpace(char32_t c) {
    return c == U'\t' || c == U' ' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

} // namespace

bool stringBoolValue(std::string_view text) {
    std::size_t i = 0;
    char32_t c = 0;
    // Leading white space; text that is not UTF-8 has no reading past the bad byte.
    while (i < text.size()) {
        std::size_t at = i;
        if (!decodeUtf8(text, at, c) || !isBoolWhiteSpace(c)) {
            break;
        }
        i = at;
    }
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        ++i;
    }
    while (i < text.size() && text[i] == '0') {
        ++i;
    }
    if (i >= text.size()) {
        return false;
    }
    const char first = text[i];
    return first == 'Y' || first == 'y' || first == 'T' || first == 't' ||
           (first >= '1' && first <= '9');
}

} // namespace vantrel
