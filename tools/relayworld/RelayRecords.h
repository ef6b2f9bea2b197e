#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vantrel::relayworld {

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

} // namespace vantrel::relayworld
