#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

namespace vantrel {

/// Replaces `file` with `bytes` so that a reader sees the old or the new file whole: a
/// temporary file in the same directory, fsync, rename, fsync of the directory. Creates
/// missing parent directories. An existing file's permission bits are kept. On failure the
/// old file is untouched and no temporary file is left.
std::error_code writeFileAtomically(const std::filesystem::path& file, std::string_view bytes);

/// Where a damaged `file` is kept for the user: the first free "<file>.corrupt",
/// "<file>.corrupt.1", ..., so that earlier rescued files are never replaced either.
std::filesystem::path corruptAsideName(const std::filesystem::path& file);

} // namespace vantrel
