/*
 * Finds the program's data files and looks up its texts. A Resources is built on a data folder and
 * a locale folder: the constructor loads the English table, from en.po or else from the compiled
 * catalogue, and binds the gettext domain. localizedString then asks gettext first and falls back
 * on that table. useUserLanguage has to run before the lookups, because gettext picks its language
 * from the process locale, which starts out as "C". mainResources keeps one instance for the whole
 * process.
 */
#include "program/Resources.h"

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <libintl.h>
#include <mutex>

namespace relay {
namespace {

std::filesystem::path executableDirectory() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : exe.parent_path();
}

// One quoted piece of a catalogue line, unescaped; nullopt when it is not one.
std::optional<std::string> unquote(std::string_view text) {
    // The outer quotes are the first and the last in the line, so escaped ones between them stay
    // in the text; a lone quote makes open equal close and is refused.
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
    // The compiled catalogue is read only when en.po is missing or yields no entry.
    if (english_.empty() && !localeDirectory_.empty()) {
        english_ = readCompiledCatalogue(localeDirectory_ / "en" / "LC_MESSAGES" /
                                         (std::string(kTextDomain) + ".mo"));
    }
    if (!localeDirectory_.empty()) {
        // The binding is process-wide; the first Resources with a locale folder decides it.
        static std::once_flag bound;
        std::call_once(bound, [this] {
            bindtextdomain(kTextDomain, localeDirectory_.c_str());
            // Makes gettext return UTF-8 whatever the character set of the user's locale.
            bind_textdomain_codeset(kTextDomain, "UTF-8");
        });
    }
}

std::filesystem::path Resources::locateResourceDirectory() {
    const char* overridden = std::getenv("VANTREL_RESOURCES");
    if (overridden != nullptr && overridden[0] != '\0') {
        return overridden;
    }
    // Installed, <prefix>/bin/../share/vantrel-relay; the build folder mirrors that layout.
    return (executableDirectory() / ".." / "share" / "vantrel-relay").lexically_normal();
}

void Resources::useUserLanguage() {
    std::setlocale(LC_CTYPE, "");
    std::setlocale(LC_MESSAGES, "");
    // Numbers keep the point as decimal separator, whatever the user's locale says.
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
        // The type is joined on before the check below, which therefore sees the final name: an
        // empty name with the type "." would be "..".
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
    // A NUL-ended copy for dgettext, and one whose address can be compared with the result below.
    const std::string msgid(key);
    // gettext answers the empty msgid with the catalogue's header, which is no text to show.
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
    // Stores the entry collected so far if it has both texts, then starts afresh. The header,
    // whose msgid is empty, and untranslated entries are left out.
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
            // A quoted line continues the field begun above it: msgid "" followed by "Relay " and
            // "lock" gives "Relay lock".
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
    // The last entry may end with the file, with no blank line to finish it.
    finish();
    return table;
}

std::map<std::string, std::string, std::less<>>
Resources::readCompiledCatalogue(const std::filesystem::path& moFile) {
    std::map<std::string, std::string, std::less<>> table;
    std::ifstream in(moFile, std::ios::binary);
    const std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    constexpr std::uint32_t kMagic = 0x950412de;
    // A 32-bit word at `at` in the file's byte order; 0 past the end, which reads as empty.
    bool bigEndian = false;
    auto word = [&](std::uint64_t at) -> std::uint32_t {
        // Callers pass sums of 32-bit values held in 64 bits, so the addition cannot wrap round.
        if (at + 4 > data.size()) {
            return 0;
        }
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            // The high byte is taken first: the bytes de 12 04 95 read little-endian as
            // 0x950412de.
            const auto byte = static_cast<unsigned char>(data[at + (bigEndian ? i : 3 - i)]);
            value = (value << 8) | byte;
        }
        return value;
    };
    // Tried as little-endian first, then as big-endian; a missing file has no bytes, gives 0 both
    // times and ends as an empty table.
    if (word(0) != kMagic) {
        bigEndian = true;
        if (word(0) != kMagic) {
            return table;
        }
    }
    const std::uint64_t count = word(8);
    const std::uint64_t originals = word(12);
    const std::uint64_t translations = word(16);
    // A string-table entry: length and offset; nullopt when it does not lie inside the file.
    auto text = [&](std::uint64_t entry) -> std::optional<std::string_view> {
        const std::uint64_t length = word(entry);
        const std::uint64_t offset = word(entry + 4);
        if (entry + 8 > data.size() || offset + length > data.size()) {
            return std::nullopt;
        }
        const std::string_view whole(data.data() + offset, length);
        // Plural forms follow the first text after a NUL; the singular is the text.
        return whole.substr(0, whole.find('\0'));
    };
    for (std::uint64_t i = 0; i < count; ++i) {
        // Each table entry takes 8 bytes, length then offset: with originals at 28, entry 2 starts
        // at 44 and its offset word at 48.
        const auto id = text(originals + 8 * i);
        const auto str = text(translations + 8 * i);
        if (!id || !str) {
            // The first entry that lies outside the file ends the loop, so an oversized count
            // cannot run on; the texts read before it are kept.
            break;
        }
        if (!id->empty() && !str->empty()) {
            // Copied, because the views point into data, which ends with this call.
            table.insert_or_assign(std::string(*id), std::string(*str));
        }
    }
    return table;
}

} // namespace relay
