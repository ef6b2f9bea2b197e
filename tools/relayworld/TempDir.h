#pragma once

#include <filesystem>
#include <string>

namespace vantrel::relayworld {

/// A fresh directory under the system's temporary folder, removed with everything in it
/// unless kept.
class TempDir {
public:
    /// Creates <tmp>/<prefix>XXXXXX; throws when it cannot.
    explicit TempDir(const std::string& prefix = "vantrel-test-");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    /// The directory's path.
    const std::filesystem::path& path() const { return path_; }
    /// Leaves the directory in place at the end (for reading what the programs wrote).
    void keep() { keep_ = true; }

private:
    std::filesystem::path path_; ///< created by the constructor
    bool keep_ = false;          ///< leave it at the end
};

/// The whole content of `file` ("" when it cannot be read).
std::string readText(const std::filesystem::path& file);

/// Replaces the content of `file` with `text`.
void writeText(const std::filesystem::path& file, const std::string& text);

} // namespace vantrel::relayworld
