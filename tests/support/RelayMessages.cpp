/*
 * Cuts a received byte stream into its JSON objects, keeps the bytes between two objects as the
 * ending of the first, and reads the sample out of raw records. Counting raw records splits the
 * stream and tries the reader on each object.
 */
#include "support/RelayMessages.h"

#include <algorithm>
#include <charconv>

namespace vantrel::test {

std::vector<Message> splitMessages(const std::string& bytes) {
    std::vector<Message> messages;
    std::size_t at = 0;
    std::size_t unfinished = std::string::npos;
    while (auto object = relayworld::nextObject(bytes, at, &unfinished)) {
        const auto [start, end] = *object;
        // Bytes before the first object belong to no message and are dropped.
        if (!messages.empty()) {
            messages.back().ending += bytes.substr(at, start - at);
        }
        messages.push_back({bytes.substr(start, end - start), ""});
        at = end;
    }
    // What follows the last whole object up to an unfinished one (or the end) is its ending.
    if (!messages.empty()) {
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
    // The range stops before the closing brace, and the parse must end exactly there: 12 passes,
    // while 12x stops at the x and gives nothing.
    const char* last = object.data() + object.size() - 1;
    const auto [end, error] = std::from_chars(object.data() + prefix.size(), last, sample);
    if (error != std::errc() || end != last) {
        return std::nullopt;
    }
    return sample;
}

std::size_t rawSampleCount(const std::string& bytes) {
    std::size_t n = 0;
    for (const auto& m : splitMessages(bytes)) {
        n += rawSample(m.object).has_value() ? 1 : 0;
    }
    return n;
}

} // namespace vantrel::test
