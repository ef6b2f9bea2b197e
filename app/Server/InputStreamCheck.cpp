#include "Server/InputStreamCheck.h"

#include "platform/Log.h"

#include <nlohmann/json.hpp>

#include <cstdint>

namespace relay {

namespace {

/// Decodes one UTF-8 sequence at `i`; returns false for any malformed form.
bool decodeUtf8(std::string_view s, std::size_t& i, char32_t& out) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
        out = lead;
        ++i;
        return true;
    }
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        value = lead & 0x1F;
        minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        value = lead & 0x0F;
        minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        value = lead & 0x07;
        minimum = 0x10000;
    } else {
        return false;
    }
    if (s.size() - i < length) {
        return false;
    }
    for (std::size_t k = 1; k < length; ++k) {
        const unsigned char next = byte(i + k);
        if ((next & 0xC0) != 0x80) {
            return false;
        }
        value = (value << 6) | (next & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return false;
    }
    out = value;
    i += length;
    return true;
}

/// White space as the platform's string class skips it: tab and the space separators (Zs).
bool isBoolWhiteSpace(char32_t c) {
    return c == U'\t' || c == U' ' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

/// The boolean reading of a JSON value: booleans as they are, numbers when not zero, strings by
/// the string reading; anything else has none and reads false.
bool jsonBoolValue(const nlohmann::json& value) {
    if (value.is_boolean()) {
        return value.get<bool>();
    }
    if (value.is_number_integer()) {
        return value.get<std::int64_t>() != 0;
    }
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>() != 0;
    }
    if (value.is_number_float()) {
        return value.get<double>() != 0.0;
    }
    if (value.is_string()) {
        return stringBoolValue(value.get_ref<const std::string&>());
    }
    return false;
}

} // namespace

bool isValidUtf8(std::string_view bytes) {
    std::size_t i = 0;
    char32_t c = 0;
    while (i < bytes.size()) {
        if (!decodeUtf8(bytes, i, c)) {
            return false;
        }
    }
    return true;
}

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

InputStreamCheck checkInputStream(std::string_view text) {
    InputStreamCheck result;
    if (text.find("enableRawOutput") == std::string_view::npos ||
        text.find("format") == std::string_view::npos) {
        return result;
    }
    result.isConfiguration = true;

    const auto open = text.find('{');
    const auto close = text.find('}');
    if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
        const auto object =
            nlohmann::json::parse(text.substr(open, close - open + 1), nullptr, false);
        if (object.is_object()) {
            const auto format = object.find("format");
            result.isFormatJson = format != object.end() && format->is_string() &&
                                  format->get_ref<const std::string&>() == "Json";
            const auto raw = object.find("enableRawOutput");
            result.rawEnabled = raw != object.end() && jsonBoolValue(*raw);
        }
    }

    vantrel::log(result.rawEnabled ? "rawEnabled:Yes" : "rawEnabled:NO");
    vantrel::log(result.isFormatJson ? "is Format Json:Yes" : "is Format Json:NO");
    return result;
}

} // namespace relay
