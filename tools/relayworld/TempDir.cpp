/*
 * Creates a uniquely named folder that lives as long as its object, and reads or writes whole
 * files.
 */
#include "relayworld/TempDir.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace vantrel::relayworld {

TempDir::TempDir(const std::string& prefix) {
    // mkdtemp overwrites the six X's in place, so they must come last in a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create a temporary folder");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    if (!keep_) {
        // Errors are swallowed because a destructor must not throw.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
}

std::string readText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    // Reads to the end without asking for the size, which /proc files report as 0.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeText(const std::filesystem::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
}

} // namespace vantrel::relayworld
