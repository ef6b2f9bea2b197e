#include "program/LoginItem.h"

#include "platform/AtomicFile.h"
#include "platform/Log.h"
#include "platform/XdgDirectories.h"
#include "program/CommandLine.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace relay {
namespace {

// Characters that oblige an Exec argument to be quoted.
bool isReserved(char c) {
    // The percent sign is absent because quoteExecArgument doubles it whether or not the argument
    // is quoted.
    switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '"':
    case '\'':
    case '\\':
    case '>':
    case '<':
    case '~':
    case '|':
    case '&':
    case ';':
    case '$':
    case '*':
    case '?':
    case '#':
    case '(':
    case ')':
    case '`':
        return true;
    default:
        return false;
    }
}

// The string-type escapes of a desktop entry value.
std::string escapeValue(std::string_view text) {
    // This is the outer layer, applied after Exec quoting, so backslashes multiply: one in a path
    // becomes two when quoted and four in the file.
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Reverses escapeValue and also accepts \s for a space. A value that ends in a lone backslash is
// malformed and gives nullopt.
std::optional<std::string> unescapeValue(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (++i >= text.size()) {
            return std::nullopt;
        }
        switch (text[i]) {
        case 's':
            out += ' ';
            break;
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case 'r':
            out += '\r';
            break;
        case '\\':
            out += '\\';
            break;
        // Other escapes are not string escapes; leave them for the Exec quoting rules.
        default:
            // Both characters are kept, so that an escaped quote, for example, still reaches
            // execProgram with its backslash and does not end the quoted argument there.
            out += '\\';
            out += text[i];
        }
    }
    return out;
}

// The Exec value of the [Desktop Entry] group, nullopt when it has none.
std::optional<std::string> execValueOf(const std::filesystem::path& file) {
    // Returns the first Exec value of the main group, so Exec lines in other groups of the file
    // are passed over. An empty value is returned as an empty string, which execProgram then
    // rejects.
    std::ifstream in(file);
    if (!in) {
        return std::nullopt;
    }
    std::string line;
    bool inMainGroup = false;
    while (std::getline(in, line)) {
        // getline removes the newline but leaves the carriage return of a CRLF file, which would
        // spoil the group comparison and end up in the value.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!line.empty() && line.front() == '[') {
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inMainGroup || line.rfind("Exec", 0) != 0) {
            continue;
        }
        // Starts just past the four letters of the key and allows spaces around the equals sign.
        // For "Exec = /opt/a" the sign is at index 5 and the value starts at index 7.
        std::size_t i = 4;
        while (i < line.size() && line[i] == ' ') {
            ++i;
        }
        if (i >= line.size() || line[i] != '=') {
            continue; // Exec[...] or another key that starts with the same letters
        }
        ++i;
        while (i < line.size() && line[i] == ' ') {
            ++i;
        }
        return line.substr(i);
    }
    return std::nullopt;
}

// Resolves symbolic links in the part of the path that exists and keeps the rest, so a path to a
// program that is gone can still be compared. On an error it tidies the path by its text alone.
std::filesystem::path normalised(const std::filesystem::path& path) {
    std::error_code ec;
    auto result = std::filesystem::weakly_canonical(path, ec);
    return ec ? path.lexically_normal() : result;
}

} // namespace

namespace {

// What follows the program in the Exec value of an entry with `settingsDir`.
std::string settingsArguments(const std::filesystem::path& settingsDir) {
    return settingsDir.empty()
               ? std::string()
               : " --settings-dir " + LoginItem::quoteExecArgument(settingsDir.string());
}

} // namespace

LoginItem::LoginItem(std::filesystem::path autostartDir, std::filesystem::path programPath,
                     std::filesystem::path settingsDir)
    : autostartDir_(std::move(autostartDir)), programPath_(std::move(programPath)),
      settingsDir_(std::move(settingsDir)) {}

std::string LoginItem::fileName() const {
    return settingsDir_.empty() ? kFileName
                                : "vantrel-relay-" + instanceName(settingsDir_) + ".desktop";
}

std::filesystem::path LoginItem::defaultAutostartDir() {
    return vantrel::configHome() / "autostart";
}

// Gives an empty path when the link cannot be read.
std::filesystem::path LoginItem::currentProgramPath() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : path;
}

std::string LoginItem::quoteExecArgument(std::string_view argument) {
    std::string quoted;
    // An empty argument needs quotes too, since without them nothing would be left to mark it as
    // an argument.
    bool needsQuotes = argument.empty();
    for (const char c : argument) {
        needsQuotes = needsQuotes || isReserved(c);
    }
    for (const char c : argument) {
        if (c == '%') {
            quoted += "%%"; // field codes start with %; a literal one is doubled
            continue;
        }
        // These four characters stay special inside double quotes and need a backslash; for the
        // other reserved ones the quotes are enough. For example, /opt/My App/50% becomes "/opt/My
        // App/50%%" with its quotes.
        if (needsQuotes && (c == '"' || c == '`' || c == '$' || c == '\\')) {
            quoted += '\\';
        }
        quoted += c;
    }
    if (needsQuotes) {
        quoted = '"' + quoted + '"';
    }
    return escapeValue(quoted);
}

// Undoes the string escapes, takes the first argument, then undoes the percent doubling. A
// trailing lone backslash, an unclosed quote or an empty program name gives nullopt.
std::optional<std::string> LoginItem::execProgram(std::string_view execValue) {
    const auto value = unescapeValue(execValue);
    if (!value) {
        return std::nullopt;
    }
    std::string program;
    std::size_t i = 0;
    const std::string& text = *value;
    if (i < text.size() && text[i] == '"') {
        ++i;
        bool closed = false;
        for (; i < text.size(); ++i) {
            // Taking the next character literally keeps an escaped quote from closing the
            // argument.
            if (text[i] == '\\' && i + 1 < text.size()) {
                program += text[++i];
            } else if (text[i] == '"') {
                closed = true;
                break;
            } else {
                program += text[i];
            }
        }
        if (!closed) {
            return std::nullopt;
        }
    } else {
        // An unquoted program ends at the first space or tab, and later arguments are ignored.
        while (i < text.size() && text[i] != ' ' && text[i] != '\t') {
            program += text[i++];
        }
    }
    // Turns each doubled percent sign back into one, so 50%% reads as 50%. A single percent sign
    // is kept as it is.
    std::string unpercent;
    for (std::size_t k = 0; k < program.size(); ++k) {
        unpercent += program[k];
        if (program[k] == '%' && k + 1 < program.size() && program[k + 1] == '%') {
            ++k;
        }
    }
    if (unpercent.empty()) {
        return std::nullopt;
    }
    return unpercent;
}

std::string LoginItem::desktopEntryText(const std::filesystem::path& programPath,
                                        const std::filesystem::path& settingsDir) {
    std::string text;
    text += "[Desktop Entry]\n";
    text += "Type=Application\n";
    text += "Name=Vantrel Relay\n";
    text += "Comment=Relays EEG headset readings to applications on this computer\n";
    text +=
        "Exec=" + quoteExecArgument(programPath.string()) + settingsArguments(settingsDir) + "\n";
    text += "Terminal=false\n";
    text += "X-GNOME-Autostart-enabled=true\n";
    return text;
}

void LoginItem::addAppAsLoginItem() const {
    const auto file = autostartDir_ / fileName();
    const std::error_code error =
        vantrel::writeFileAtomically(file, desktopEntryText(programPath_, settingsDir_));
    if (error) {
        vantrel::log("Login item " + file.string() + " could not be written: " + error.message());
    }
}

bool LoginItem::resolvesToProgram(const std::string& program) const {
    std::filesystem::path candidate = program;
    if (program.find('/') == std::string::npos) {
        // A bare name is looked up on PATH, as the desktop starting the entry would.
        const char* pathVariable = std::getenv("PATH");
        std::istringstream dirs(pathVariable != nullptr ? pathVariable : "");
        std::string dir;
        bool found = false;
        while (std::getline(dirs, dir, ':')) {
            // An empty PATH element stands for the current directory. The first executable match
            // wins, even if a later directory holds this program, because that first one is what
            // would start.
            const auto full = std::filesystem::path(dir.empty() ? "." : dir) / program;
            if (::access(full.c_str(), X_OK) == 0) {
                candidate = full;
                found = true;
                break;
            }
        }
        if (!found) {
            return false;
        }
    }
    // A relative path depends on the working directory of whoever starts the entry, so it is not
    // taken as a match. This also covers hits from relative PATH elements.
    if (candidate.is_relative()) {
        return false;
    }
    return normalised(candidate) == normalised(programPath_);
}

void LoginItem::deleteAppFromLoginItem() const {
    std::error_code ec;
    std::filesystem::directory_iterator it(autostartDir_, ec);
    if (ec) {
        return;
    }
    for (const auto& entry : it) {
        if (entry.path().extension() != ".desktop" || !entry.is_regular_file(ec)) {
            continue;
        }
        const auto exec = execValueOf(entry.path());
        if (!exec) {
            continue;
        }
        const auto program = execProgram(*exec);
        if (!program || !resolvesToProgram(*program)) {
            continue;
        }
        // Each relay of several has its own entry: the one of another folder stays.
        const bool otherFolder = settingsDir_.empty()
                                     ? exec->find("--settings-dir") != std::string::npos
                                     : !exec->ends_with(settingsArguments(settingsDir_));
        if (otherFolder) {
            continue;
        }
        std::error_code removeError;
        std::filesystem::remove(entry.path(), removeError);
        if (removeError) {
            vantrel::log("Login item " + entry.path().string() +
                         " could not be removed: " + removeError.message());
        }
    }
}

} // namespace relay
