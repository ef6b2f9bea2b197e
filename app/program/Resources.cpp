#include "program/Resources.h"

#include <clocale>
#include <cstdlib>
#include <fstream>
#include <libintl.h>
#include <mutex>

namespace relay {
namespace {

// The source tree's resources, so that a program run from its build folder finds them.
#ifdef VANTREL_SOURCE_RESOURCES
constexpr const char* kSourceResources = VANTREL_SOURCE_RESOURCES;
#else
constexpr const char* kSourceResources = "";
#endif

std::filesystem::path executableDirectory() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : exe.parent_path();
}

// One quoted piece of a catalogue line, unescaped; nullopt when it is not one.
std::optional<std::string> unquote(std::string_view text) {
    const auto open = text.find('"');
    const auto close = text.rfind('"');
    if (open == std::string_view::npos || close <= open) {
        return std::nullopt;
    }
    std::string out;
    for (std::size_t i = open + 1; i < close; ++i) {
        if (text[i] != '\\' || i + 1 >= close) {
            out += text[i];
            continue;
        }
        switch (text[++i]) {
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case 'r':
            out += '\r';
            break;
        default:
            out += text[i];
        }
    }
    return out;
}

} // namespace

Resources::Resources(std::filesystem::path directory, std::filesystem::path localeDirectory)
    : directory_(std::move(directory)), localeDirectory_(std::move(localeDirectory)),
      english_(readCatalogue(directory_ / "po" / "en.po")), icon_(*this) {
    if (!localeDirectory_.empty()) {
        // The binding is process-wide; the first Resources with a locale folder decides it.
        static std::once_flag bound;
        std::call_once(bound, [this] {
            bindtextdomain(kTextDomain, localeDirectory_.c_str());
            bind_textdomain_codeset(kTextDomain, "UTF-8");
        });
    }
}

std::filesystem::path Resources::locateResourceDirectory() {
    const char* overridden = std::getenv("VANTREL_RESOURCES");
    if (overridden != nullptr && overridden[0] != '\0') {
        return overridden;
    }
    const auto installed = executableDirectory() / ".." / "share" / "vantrel-relay";
    std::error_code ec;
    if (std::filesystem::is_directory(installed, ec)) {
        return installed.lexically_normal();
    }
    if (kSourceResources[0] != '\0') {
        return kSourceResources;
    }
    return installed.lexically_normal();
}

void Resources::useUserLanguage() {
    std::setlocale(LC_CTYPE, "");
    std::setlocale(LC_MESSAGES, "");
    std::setlocale(LC_NUMERIC, "C");
}

const Resources& Resources::mainResources() {
    static const Resources resources(
        locateResourceDirectory(),
        (executableDirectory() / ".." / "share" / "locale").lexically_normal());
    return resources;
}

std::optional<std::filesystem::path> Resources::pathForResource(std::string_view name,
                                                                std::string_view type) const {
    std::string file(name);
    if (!type.empty()) {
        file += '.';
        file += type;
    }
    // A name must stay inside the resources directory.
    if (file.empty() || file.find('/') != std::string::npos || file == "." || file == "..") {
        return std::nullopt;
    }
    std::error_code ec;
    const auto path = directory_ / file;
    if (std::filesystem::is_regular_file(path, ec)) {
        return path;
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> Resources::pathForImageResource(std::string_view name) const {
    std::string file(name);
    if (std::filesystem::path(file).extension().empty()) {
        file += ".png";
    }
    if (file.find('/') != std::string::npos) {
        return std::nullopt;
    }
    std::error_code ec;
    for (const auto& path : {directory_ / "icons" / file, directory_ / file}) {
        if (std::filesystem::is_regular_file(path, ec)) {
            return path;
        }
    }
    return std::nullopt;
}

std::shared_ptr<const std::vector<std::uint8_t>> Resources::notificationIcon() const {
    return icon_.get();
}

std::string Resources::localizedString(std::string_view key) const {
    const std::string msgid(key);
    if (msgid.empty()) {
        return {};
    }
    const char* translated = dgettext(kTextDomain, msgid.c_str());
    // gettext hands back its argument itself when it has no translation.
    if (translated != nullptr && translated != msgid.c_str()) {
        return translated;
    }
    const auto it = english_.find(key);
    return it != english_.end() ? it->second : std::string();
}

std::map<std::string, std::string, std::less<>>
Resources::readCatalogue(const std::filesystem::path& poFile) {
    std::map<std::string, std::string, std::less<>> table;
    std::ifstream in(poFile);
    std::string line;
    std::string msgid;
    std::string msgstr;
    enum class Field { none, id, str } field = Field::none;
    auto finish = [&] {
        if (field == Field::str && !msgid.empty() && !msgstr.empty()) {
            table.insert_or_assign(msgid, msgstr);
        }
        msgid.clear();
        msgstr.clear();
        field = Field::none;
    };
    while (std::getline(in, line)) {
        if (line.rfind("msgid ", 0) == 0) {
            finish();
            field = Field::id;
            msgid = unquote(line.substr(6)).value_or("");
        } else if (line.rfind("msgstr ", 0) == 0 && field == Field::id) {
            field = Field::str;
            msgstr = unquote(line.substr(7)).value_or("");
        } else if (!line.empty() && line.front() == '"') {
            const std::string piece = unquote(line).value_or("");
            if (field == Field::id) {
                msgid += piece;
            } else if (field == Field::str) {
                msgstr += piece;
            }
        } else if (line.empty() || line.front() == '#') {
            finish();
        }
    }
    finish();
    return table;
}

} // namespace relay
