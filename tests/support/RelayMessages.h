#pragma once

#include "relayworld/RelayRecords.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::test {

/// One message the relay wrote: a JSON object and the bytes that followed it up to the next.
struct Message {
    std::string object; ///< the object's text, braces included
    std::string ending; ///< what followed it ("\r\n", "\r", "")
};

/// Splits received bytes into the messages they hold; an unfinished last object is left out.
std::vector<Message> splitMessages(const std::string& bytes);

/// The raw sample of a raw record, or nothing for another object.
std::optional<int> rawSample(std::string_view object);

/// How many raw records the received bytes hold.
std::size_t rawSampleCount(const std::string& bytes);

} // namespace vantrel::test
