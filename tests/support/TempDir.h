#pragma once

#include <filesystem>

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

} // namespace vantrel::test
