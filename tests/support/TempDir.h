#pragma once

#include <filesystem>
#include <string>

namespace vantrel::test {

/// A fresh directory under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    /// The directory's path.
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_; ///< created by the constructor
};

/// The whole content of `file` ("" when it cannot be read).
std::string readText(const std::filesystem::path& file);

/// Replaces the content of `file` with `text`.
void writeText(const std::filesystem::path& file, const std::string& text);

} // namespace vantrel::test
