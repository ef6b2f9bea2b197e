/*
 * Exercises how texts and files are looked up in a resource directory, both the shipped one and
 * small ones built in temporary folders. Texts reach a lookup from a catalogue's source (.po) or
 * from its compiled form (.mo), so both readers are fed good and odd input, and their results are
 * compared with each other. A lookup that finds no text yields an empty string, which is why many
 * checks are for emptiness. The language test works through the process environment and locale,
 * whereas the mnemonic test reads the catalogues of both languages directly.
 */
#include "program/Resources.h"

#include "relayworld/TempDir.h"

#include <gtest/gtest.h>

#include <cctype>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <vector>

namespace relay {
namespace {

using vantrel::relayworld::TempDir;

TEST(Resources, EveryKeyOfTheProgramHasAnEnglishText) {
    const Resources resources(VANTREL_RESOURCE_DIR);
    for (const char* key : {"information",
                            "VRXRunning",
                            "welcome",
                            "vrxStarted",
                            "warning",
                            "failedToFindHeadset",
                            "failedToConnectHeadset",
                            "noConnectedApp",
                            "oneConnectedApp",
                            "reconnect",
                            "preferences",
                            "showSignal",
                            "supportSite",
                            "reportBug",
                            "checkUpdate",
                            "exit",
                            "appName",
                            "no_update",
                            "has_update",
                            "updateCheckFailed"}) {
        EXPECT_FALSE(resources.localizedString(key).empty()) << key;
    }
    // An unknown key gives an empty text, not the key itself. The empty key matters too: in a
    // catalogue it belongs to the header entry, whose metadata must not come out as a text.
    EXPECT_EQ(resources.localizedString("noSuchKey"), "");
    EXPECT_EQ(resources.localizedString(""), "");
}

TEST(Resources, TextsFollowTheUserLanguageAndNumbersStayInTheCForm) {
    ::setenv("LC_ALL", "de_DE.UTF-8", 1);
    Resources::useUserLanguage();
    // With a null second argument setlocale only reports the locale in force. If the system lacks
    // German, the call above could not select it, and the checks below would fail for a reason
    // outside this code.
    if (std::string(std::setlocale(LC_MESSAGES, nullptr)) != "de_DE.UTF-8") {
        GTEST_SKIP() << "the de_DE.UTF-8 locale is not installed (scripts/setup.sh makes it)";
    }
    TempDir locale;
    // This is the layout gettext searches: language, then LC_MESSAGES, then a file named after the
    // domain. A folder called "de" also serves the fuller locale name de_DE.UTF-8.
    const auto messages = locale.path() / "de" / "LC_MESSAGES";
    std::filesystem::create_directories(messages);
    const std::string compile = "msgfmt -o '" + (messages / "vantrel-relay.mo").string() + "' '" +
                                VANTREL_RESOURCE_DIR + "/po/de.po'";
    // A missing msgfmt gives a nonzero status as well, so the test stops here with the command
    // shown and does not go on to an English text further down.
    ASSERT_EQ(std::system(compile.c_str()), 0) << compile;

    const Resources resources(VANTREL_RESOURCE_DIR, locale.path());
    EXPECT_EQ(resources.localizedString("exit"), "Vantrel Relay &beenden");
    // A key the German catalogue lacks keeps its English text.
    EXPECT_EQ(resources.localizedString("USB Device Connected"), "USB device connected");
    // German writes a decimal comma, so this would print "1,5" if the user's locale were taken for
    // numbers as well as for messages.
    char number[16];
    std::snprintf(number, sizeof number, "%.1f", 1.5);
    EXPECT_STREQ(number, "1.5");
}

TEST(Resources, CatalogueReaderTakesContinuedAndEscapedTexts) {
    TempDir dir;
    std::filesystem::create_directory(dir.path() / "po");
    // The doubled backslashes put a backslash and a letter into the file, so turning \n, \t and \"
    // into characters is left to the reader. An empty msgstr followed by quoted lines is a
    // continued text, while one followed by nothing is an untranslated entry.
    std::ofstream(dir.path() / "po" / "en.po") << "msgid \"\"\n"
                                                  "msgstr \"Content-Type: text/plain\\n\"\n"
                                                  "\n"
                                                  "# a comment\n"
                                                  "msgid \"split\"\n"
                                                  "msgstr \"\"\n"
                                                  "\"first \"\n"
                                                  "\"second\"\n"
                                                  "\n"
                                                  "msgid \"escaped\"\n"
                                                  "msgstr \"say \\\"hi\\\"\\tnow\\n\"\n"
                                                  "\n"
                                                  "msgid \"untranslated\"\n"
                                                  "msgstr \"\"\n";
    const Resources resources(dir.path());
    EXPECT_EQ(resources.localizedString("split"), "first second");
    EXPECT_EQ(resources.localizedString("escaped"), "say \"hi\"\tnow\n");
    EXPECT_EQ(resources.localizedString("untranslated"), "");
    // The header's value is looked up as if it were a key, to show that the header leaves no entry
    // behind.
    EXPECT_EQ(resources.localizedString("Content-Type: text/plain\n"), "");
}

// A compiled catalogue of `entries` (header entry first, as msgfmt writes it) in either byte
// order.
std::string compiledCatalogue(const std::vector<std::pair<std::string, std::string>>& entries,
                              bool bigEndian) {
    std::string out;
    // Appends four bytes to the output, lowest byte first or highest first. The value 0x950412de
    // becomes de 12 04 95 in little endian and 95 04 12 de in big endian, which lets a reader tell
    // the order from the first word.
    auto word = [&](std::uint32_t value) {
        for (int i = 0; i < 4; ++i) {
            const int shift = bigEndian ? 24 - 8 * i : 8 * i;
            out += static_cast<char>((value >> shift) & 0xff);
        }
    };
    const auto count = static_cast<std::uint32_t>(entries.size());
    // The header is seven words of four bytes, hence 28. Two tables follow, with eight bytes
    // (length and offset) per entry. For four entries the originals start at 28, the translations
    // at 60 and the strings at 92.
    const std::uint32_t originals = 28;
    const std::uint32_t translations = originals + 8 * count;
    std::uint32_t strings = translations + 8 * count;
    word(0x950412de);
    word(0);
    word(count);
    word(originals);
    word(translations);
    word(0);
    word(0);
    std::string table;
    // The first pass describes the ids and the second the texts, matching the order of the two
    // tables. Descriptors go straight to the output while the strings gather in a separate buffer,
    // so offsets can be computed before the strings are appended.
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto& [id, text] : entries) {
            const std::string& piece = pass == 0 ? id : text;
            // The length leaves out the closing NUL, but the next offset counts it. With strings
            // starting at 92, an empty first id takes offset 92 and the second id gets 93.
            word(static_cast<std::uint32_t>(piece.size()));
            word(strings + static_cast<std::uint32_t>(table.size()));
            table += piece;
            table += '\0';
        }
    }
    return out + table;
}

TEST(Resources, InstalledResourcesTakeTheEnglishTextsFromTheCompiledCatalogue) {
    // An installation ships no catalogue source; the build compiled en.po beside the programs.
    const auto locale = std::filesystem::path(VANTREL_BIN_DIR) / ".." / "share" / "locale";
    ASSERT_TRUE(std::filesystem::exists(locale / "en" / "LC_MESSAGES" / "vantrel-relay.mo"));
    TempDir dir;
    // The first directory is empty, so no en.po can be found there and each text has to come from
    // the compiled catalogue.
    const Resources installed(dir.path(), locale);
    const auto english =
        Resources::readCatalogue(std::filesystem::path(VANTREL_RESOURCE_DIR) / "po" / "en.po");
    // Without this an unreadable en.po would give an empty map, and the loop below would pass
    // without checking anything.
    ASSERT_FALSE(english.empty());
    for (const auto& [key, text] : english) {
        EXPECT_EQ(installed.localizedString(key), text) << key;
    }
    EXPECT_EQ(installed.localizedString("noSuchKey"), "");
}

TEST(Resources, CompiledCatalogueReaderTakesBothByteOrdersAndSurvivesDamage) {
    // The lengths 10 and 19 are spelled out because a string built from the bare literal would end
    // at the embedded NUL. That NUL separates singular from plural, and only the singular half is
    // expected back. The header and the untranslated entry are expected to vanish.
    const std::vector<std::pair<std::string, std::string>> entries = {
        {"", "Content-Type: text/plain; charset=UTF-8\n"},
        {"untranslated", ""},
        {"warning", "Warning"},
        {std::string("file\0files", 10), std::string("one file\0many files", 19)},
    };
    TempDir dir;
    const auto file = dir.path() / "catalogue.mo";
    for (const bool bigEndian : {false, true}) {
        const auto whole = compiledCatalogue(entries, bigEndian);
        vantrel::relayworld::writeText(file, whole);
        const auto table = Resources::readCompiledCatalogue(file);
        EXPECT_EQ(table, (std::map<std::string, std::string, std::less<>>{{"file", "one file"},
                                                                          {"warning", "Warning"}}))
            << "big endian " << bigEndian;
        // Cut anywhere: what lies wholly inside the file is read, nothing else.
        for (std::size_t length = 0; length < whole.size(); ++length) {
            vantrel::relayworld::writeText(file, whole.substr(0, length));
            for (const auto& [key, text] : Resources::readCompiledCatalogue(file)) {
                EXPECT_EQ(table.at(key), text) << "cut at " << length;
            }
        }
    }
    // At 33 bytes this is longer than the 28-byte header, so it cannot be turned down for its
    // length alone.
    vantrel::relayworld::writeText(file, "not a catalogue at all, just text");
    EXPECT_TRUE(Resources::readCompiledCatalogue(file).empty());
    EXPECT_TRUE(Resources::readCompiledCatalogue(dir.path() / "missing.mo").empty());
}

TEST(Resources, ImagesAndFilesAreFoundByNameInsideTheDirectoryOnly) {
    const Resources resources(VANTREL_RESOURCE_DIR);
    const std::filesystem::path icons = std::filesystem::path(VANTREL_RESOURCE_DIR) / "icons";
    const struct {
        const char* name;
        const char* file;
    } images[] = {
        {"status_idle", "status_idle.png"},
        {"status_idle.png", "status_idle.png"},
        {"exclamation_red.png", "exclamation_red.png"},
        {"status_connected", "status_connected.png"},
        {"hourglass.png", "hourglass.png"},
        {"icon", "icon.png"},
    };
    for (const auto& image : images) {
        EXPECT_EQ(resources.pathForImageResource(image.name), icons / image.file) << image.name;
    }
    EXPECT_FALSE(resources.pathForImageResource("missing"));
    // This path leads to a file that exists, so the refusal has to come from the form of the name
    // and not from a failed search. The same goes for ".." below, which names the parent
    // directory.
    EXPECT_FALSE(resources.pathForImageResource("../icons/icon.png"));
    EXPECT_EQ(resources.pathForResource("Customer", "plist"),
              std::filesystem::path(VANTREL_RESOURCE_DIR) / "Customer.plist");
    EXPECT_FALSE(resources.pathForResource("..", ""));
    EXPECT_FALSE(resources.pathForResource("Absent", "plist"));
}

TEST(Resources, DirectoryCanBeOverriddenFromTheEnvironment) {
    TempDir dir;
    ::setenv("VANTREL_RESOURCES", dir.path().c_str(), 1);
    EXPECT_EQ(Resources::locateResourceDirectory(), dir.path());
    ::unsetenv("VANTREL_RESOURCES");
    // With the variable gone the search must fall back to a directory that really holds the
    // resources, shown by a file known to be among them.
    EXPECT_TRUE(std::filesystem::exists(Resources::locateResourceDirectory() / "Customer.plist"));
}

// Each entry of a menu, window or alert has one mnemonic, and no two of one place share a
// letter, in either language.
TEST(Resources, MnemonicsAreThereAndDistinctWithinEachPlace) {
    const std::vector<std::vector<const char*>> places = {
        {"reconnect", "preferences", "showSignal", "supportSite", "reportBug", "checkUpdate",
         "exit"},
        {"generalPage", "aboutPage", "troubleshootingPage", "autoStartSwitch", "loggingSwitch",
         "notificationsSwitch", "refresh", "copyToClipboard", "exit"},
        {"download", "later"},
    };
    for (const char* language : {"en", "de"}) {
        const auto texts =
            Resources::readCatalogue(std::string(VANTREL_RESOURCE_DIR) + "/po/" + language + ".po");
        for (const auto& place : places) {
            // Maps each letter to the key that took it. It starts afresh for each place, so "exit"
            // may appear in two places without clashing with itself.
            std::map<std::string, std::string> taken;
            for (const char* key : place) {
                SCOPED_TRACE(std::string(language) + " " + key);
                const auto found = texts.find(key);
                ASSERT_NE(found, texts.end());
                const std::string& text = found->second;
                const auto mark = text.find('&');
                ASSERT_NE(mark, std::string::npos) << text;
                // The ampersand marks the character after it, so it may not end the text. The next
                // check allows no second one, which also rules out a doubled "&&".
                ASSERT_LT(mark + 1, text.size()) << text;
                EXPECT_EQ(text.find('&', mark + 1), std::string::npos) << text;
                // The letter as UTF-8 (a German mnemonic may be an umlaut), case folded for ASCII.
                std::size_t length = 1;
                // Bytes of the form 10xxxxxx continue a UTF-8 character. For "Ü", stored as C3 9C,
                // the length grows to 2 and stops at the next letter.
                while (mark + 1 + length < text.size() &&
                       (static_cast<unsigned char>(text[mark + 1 + length]) & 0xC0) == 0x80) {
                    ++length;
                }
                std::string letter = text.substr(mark + 1, length);
                if (length == 1) {
                    letter[0] =
                        static_cast<char>(std::tolower(static_cast<unsigned char>(letter[0])));
                }
                // When the letter is already taken, emplace changes nothing and returns the
                // earlier entry, so the message can name the key it collides with.
                const auto [clash, fresh] = taken.emplace(letter, key);
                EXPECT_TRUE(fresh) << "'" << letter << "' is also " << clash->second;
            }
        }
    }
}

} // namespace
} // namespace relay
