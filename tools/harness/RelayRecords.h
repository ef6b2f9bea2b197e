#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::harness {

/// The no-contact record, exactly as the relay writes it (its lone CR included). Both records
/// are strings made at start-up, in no set order with other files' constants: read them in
/// functions, never to make another file's constant.
extern const std::string kNoContactRecord;
/// The link-lost record, exactly as the relay writes it.
extern const std::string kLinkLostRecord;

/// The first complete JSON object in `bytes` at or after `from`: where its opening brace
/// stands and one past its closing brace. Nothing when no object starts there or the first
/// one is unfinished; `unfinished` then tells where that one starts (npos: none starts).
std::optional<std::pair<std::size_t, std::size_t>>
nextObject(std::string_view bytes, std::size_t from, std::size_t* unfinished = nullptr);

/// One message the relay wrote: a JSON object and the bytes that followed it up to the next.
struct Message {
    std::string object; ///< the object's text, braces included
    std::string ending; ///< what followed it ("\r\n", "\r", "")
};

/// Splits received bytes into the messages they hold; an unfinished last object is left out.
std::vector<Message> splitMessages(const std::string& bytes);

/// The raw sample of a raw record, or nothing for another object.
std::optional<int> rawSample(std::string_view object);

/// How many raw records the finished messages of `bytes` hold.
std::size_t rawSampleCount(const std::string& bytes);

} // namespace vantrel::harness
