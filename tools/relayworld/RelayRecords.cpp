/*
 * Holds the two fixed records and cuts complete objects out of a byte stream by counting braces.
 */
#include "relayworld/RelayRecords.h"

namespace vantrel::relayworld {

const std::string kNoContactRecord =
    "{\"veskor\":{\"attention\":0,\"meditation\":0},\"eegPower\":{\"delta\":0,\"theta\":0,"
    "\"lowAlpha\":0,\"highAlpha\":0,\"lowBeta\":0,\"highBeta\":0,\"lowGamma\":0,\"highGamma\":0},"
    "\"poorSignalLevel\":200}\r";
const std::string kLinkLostRecord = "{\"poorSignalLevel\":-1}";

std::optional<std::pair<std::size_t, std::size_t>>
nextObject(std::string_view bytes, std::size_t from, std::size_t* unfinished) {
    // Cleared first, so a caller's old value never survives a found object or an input without a
    // brace.
    if (unfinished != nullptr) {
        *unfinished = std::string_view::npos;
    }
    const auto start = bytes.find('{', from);
    if (start == std::string_view::npos) {
        return std::nullopt;
    }
    int depth = 0;
    for (std::size_t end = start; end < bytes.size(); ++end) {
        // For {"a":{}} the depth runs 1, 2, 1, 0, and the result is 0 and 8.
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

} // namespace vantrel::relayworld
