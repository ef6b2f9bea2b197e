#include "server/InputStreamCheck.h"

#include "platform/Log.h"
#include "platform/StringBoolValue.h"

#include <nlohmann/json.hpp>

#include <cstdint>

namespace relay {

namespace {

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
        return vantrel::stringBoolValue(value.get_ref<const std::string&>());
    }
    return false;
}

} // namespace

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
            result.objectRead = true;
            const auto format = object.find("format");
            result.isFormatJson = format != object.end() && format->is_string() &&
                                  format->get_ref<const std::string&>() == "Json";
            const auto raw = object.find("enableRawOutput");
            result.rawEnabled = raw != object.end() && jsonBoolValue(*raw);
            // Only JSON true: the key is new, so nothing older than it sends another value.
            const auto lines = object.find("lineDelimited");
            result.lineDelimited =
                lines != object.end() && lines->is_boolean() && lines->get<bool>();
        }
    }

    vantrel::logDebug(result.rawEnabled ? "rawEnabled:Yes" : "rawEnabled:NO");
    vantrel::logDebug(result.isFormatJson ? "is Format Json:Yes" : "is Format Json:NO");
    return result;
}

} // namespace relay
