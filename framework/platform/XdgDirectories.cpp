/*
 * Finds the user's folders from environment variables and the user-dirs.dirs file, read afresh on
 * each call. documentsDirectory() asks userDirsEntry(), which opens the file under configHome()
 * and parses its lines with quotedValue(); a source without a usable answer gives way to the next.
 */
#include "platform/XdgDirectories.h"

#include <cstdlib>
#include <fstream>
#include <string>

namespace vantrel {
namespace {

std::string homeFolder() {
    const char* home = std::getenv("HOME");
    return home != nullptr ? home : "";
}

// The shell word of a line `KEY="value"`, as the shell that xdg-user-dirs writes it for reads
// it: double quotes, backslash escapes.
std::optional<std::string> quotedValue(std::string_view text) {
    if (text.size() < 2 || text.front() != '"') {
        return std::nullopt;
    }
    std::string value;
    for (std::size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            return value;
        }
        // A backslash gives the next character as it stands, so an escaped quote does not end the
        // word.
        if (c == '\\' && i + 1 < text.size()) {
            value += text[++i];
        } else {
            value += c;
        }
    }
    return std::nullopt; // unterminated
}

} // namespace

std::filesystem::path configHome() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // The XDG base directory rules ignore a relative value.
    if (xdg != nullptr && xdg[0] == '/') {
        return xdg;
    }
    const std::string home = homeFolder();
    // Without a home folder the result is still absolute: /.config.
    return std::filesystem::path(!home.empty() ? home : "/") / ".config";
}

std::optional<std::filesystem::path> userDirsEntry(std::string_view name) {
    std::ifstream in(configHome() / "user-dirs.dirs");
    const std::string key = "XDG_" + std::string(name) + "_DIR=";
    std::optional<std::filesystem::path> found;
    for (std::string line; std::getline(in, line);) {
        const auto start = line.find_first_not_of(" \t");
        // The key includes the equals sign, so a comment line or a longer key does not match.
        if (start == std::string::npos || line.compare(start, key.size(), key) != 0) {
            continue;
        }
        auto value = quotedValue(std::string_view(line).substr(start + key.size()));
        if (!value) {
            continue;
        }
        const std::string home = homeFolder();
        // With HOME=/home/u, "$HOME/Docs" becomes /home/u/Docs. After the five characters of $HOME
        // there must be a slash or the end, so "$HOMEX" is not taken for it.
        if (value->rfind("$HOME", 0) == 0 && !home.empty() &&
            (value->size() == 5 || (*value)[5] == '/')) {
            found = home + value->substr(5);
        } else if (!value->empty() && value->front() == '/') {
            found = *value;
        }
        // The last assignment wins, as when the shell reads the file.
    }
    return found;
}

std::filesystem::path documentsDirectory() {
    // Taken without checking that the folder exists, unlike the candidates below.
    if (const char* documents = std::getenv("XDG_DOCUMENTS_DIR"); documents && *documents) {
        return documents;
    }
    // Passed so that is_directory() reports a failure as false instead of throwing.
    std::error_code error;
    if (auto entry = userDirsEntry("DOCUMENTS");
        entry && std::filesystem::is_directory(*entry, error)) {
        return *entry;
    }
    const std::string home = homeFolder();
    if (home.empty()) {
        return {};
    }
    std::filesystem::path candidate = std::filesystem::path(home) / "Documents";
    if (std::filesystem::is_directory(candidate, error)) {
        return candidate;
    }
    return home;
}

} // namespace vantrel
