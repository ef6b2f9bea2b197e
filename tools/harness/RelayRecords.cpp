/*
 * Holds the relay's two fixed records and takes received bytes apart into messages. nextObject
 * does the scanning by counting braces, and splitMessages calls it from the end of one object to
 * find the next. rawSampleCount runs rawSample over those messages. No state is kept between
 * calls, so a caller passes the whole text each time.
 */
#include "harness/RelayRecords.h"

#include <algorithm>
#include <charconv>

namespace vantrel::harness {

const std::string kNoContactRecord =
    "{\"veskor\":{\"attention\":0,\"meditation\":0},\"eegPower\":{\"delta\":0,\"theta\":0,"
    "\"lowAlpha\":0,\"highAlpha\":0,\"lowBeta\":0,\"highBeta\":0,\"lowGamma\":0,\"highGamma\":0},"
    "\"poorSignalLevel\":200}\r";
const std::string kLinkLostRecord = "{\"poorSignalLevel\":-1}";

std::optional<std::pair<std::size_t, std::size_t>>
nextObject(std::string_view bytes, std::size_t from, std::size_t* unfinished) {
    if (unfinished != nullptr) {
        *unfinished = std::string_view::npos;
    }
    const auto start = bytes.find('{', from);
    if (start == std::string_view::npos) {
        return std::nullopt;
    }
    int depth = 0;
    for (std::size_t end = start; end < bytes.size(); ++end) {
        // The scan begins on an opening brace, so depth is 1 after the first byte and reaches 0
        // only at the brace that closes the object.
        depth += bytes[end] == '{' ? 1 : bytes[end] == '}' ? -1 : 0;
        if (depth == 0) {
            return std::pair{start, end + 1};
        }
    }
    if (unfinished != nullptr) {
        *unfinished = start;
    }
    return std::nullopt;
}

std::vector<Message> splitMessages(const std::string& bytes) {
    std::vector<Message> messages;
    std::size_t at = 0;
    std::size_t unfinished = std::string::npos;
    while (auto object = nextObject(bytes, at, &unfinished)) {
        const auto [start, end] = *object;
        // Bytes ahead of the first object have no message to belong to and are dropped.
        if (!messages.empty()) {
            messages.back().ending += bytes.substr(at, start - at);
        }
        messages.push_back({bytes.substr(start, end - start), ""});
        at = end;
    }
    // What follows the last whole object up to an unfinished one (or the end) is its ending.
    if (!messages.empty()) {
        // In `{"a":1}\r\n{"b"` the loop stops with at = 7 and unfinished = 9, so the ending is the
        // two bytes CR LF. With nothing unfinished, npos is cut down to the text's size.
        messages.back().ending += bytes.substr(at, std::min(unfinished, bytes.size()) - at);
    }
    return messages;
}

std::optional<int> rawSample(std::string_view object) {
    constexpr std::string_view prefix = "{\"rawEeg\":";
    if (!object.starts_with(prefix) || !object.ends_with('}')) {
        return std::nullopt;
    }
    int sample = 0;
    const char* last = object.data() + object.size() - 1;
    const auto [end, error] = std::from_chars(object.data() + prefix.size(), last, sample);
    // The number must run right up to the closing brace, so 12.5 or a trailing space gives
    // nothing, as does a value too large for int.
    if (error != std::errc() || end != last) {
        return std::nullopt;
    }
    return sample;
}

std::size_t rawSampleCount(const std::string& bytes) {
    std::size_t count = 0;
    for (const auto& message : splitMessages(bytes)) {
        count += rawSample(message.object) ? 1 : 0;
    }
    return count;
}

} // namespace vantrel::harness
