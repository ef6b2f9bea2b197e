#pragma once

#include <cstddef>
#include <string_view>

namespace vantrel {

/// Decodes the UTF-8 sequence at `i` into `out` and moves `i` past it; false (nothing moved)
/// for any malformed form: a stray or cut-short byte, an overlong form, a surrogate, a value
/// past U+10FFFF.
bool decodeUtf8(std::string_view s, std::size_t& i, char32_t& out);

/// Whether `bytes` are well-formed UTF-8 throughout.
bool isValidUtf8(std::string_view bytes);

} // namespace vantrel
