// Every shipped program has a manual page, and its page lists exactly the options its --help
// does: the pages are made from --help, and this catches a help text the page generator
// misreads, a program without a page, and a hand-written section naming an option the
// program no longer has.

#include "relayworld/ChildProcess.h"
#include "relayworld/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <sstream>

namespace {

using vantrel::relayworld::ChildProcess;
using vantrel::relayworld::readText;
using vantrel::relayworld::TempDir;

const std::filesystem::path kBinDir = VANTREL_BIN_DIR;
const std::filesystem::path kManDir = kBinDir / ".." / "man";
const std::filesystem::path kManSources =
    std::filesystem::path(VANTREL_FIXTURE_DIR) / ".." / ".." / "docs" / "man";

std::vector<std::string> shippedPrograms() {
    std::vector<std::string> programs;
    for (const auto& entry : std::filesystem::directory_iterator(kBinDir)) {
        const auto name = entry.path().filename().string();
        if (name.rfind("vantrel-", 0) == 0 && entry.is_regular_file()) {
            programs.push_back(name);
        }
    }
    return programs;
}

std::string helpText(const std::string& program) {
    TempDir dir;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ChildProcess child((kBinDir / program).string(), {"--help"}, dir.path());
    const auto status = child.waitExit(std::chrono::seconds(30));
    EXPECT_EQ(status, 0) << program << " --help";
    return child.stdoutText();
}

// The options an option list defines: lines that begin (after indentation) with "--name" or
// "-x, --name".
std::set<std::string> helpOptions(const std::string& help) {
    static const std::regex line(R"(^\s{1,10}(?:-[A-Za-z0-9],\s+)?(--[A-Za-z0-9][A-Za-z0-9-]*))");
    std::set<std::string> options;
    std::istringstream in(help);
    for (std::string text; std::getline(in, text);) {
        std::smatch match;
        if (std::regex_search(text, match, line)) {
            options.insert(match[1]);
        }
    }
    return options;
}

// The options a page defines: the tagged paragraphs (.TP) whose tag is an option.
std::set<std::string> pageOptions(const std::string& page) {
    // A tag may pair a short option with the long one: \fB\-v\fR, \fB\-\-verbose\fR.
    static const std::regex tag(
        R"(^(?:\\fB\\-[A-Za-z0-9]\\fR,\s*)?\\fB((?:\\-){1,2}[A-Za-z0-9](?:[A-Za-z0-9]|\\-)*)\\fR)");
    std::set<std::string> options;
    std::istringstream in(page);
    bool tagged = false;
    for (std::string text; std::getline(in, text);) {
        std::smatch match;
        if (tagged && std::regex_search(text, match, tag)) {
            const std::string option =
                std::regex_replace(match[1].str(), std::regex(R"(\\-)"), "-");
            if (option.rfind("--", 0) == 0) {
                options.insert(option);
            }
        }
        tagged = text == ".TP";
    }
    return options;
}

// Every "--name" a text mentions, written plainly or as roff's "\-\-name".
std::set<std::string> mentionedOptions(const std::string& text) {
    static const std::regex option(R"((?:\\-|-){2}([A-Za-z0-9](?:[A-Za-z0-9]|\\-|-)*))");
    std::set<std::string> options;
    for (std::sregex_iterator it(text.begin(), text.end(), option), end; it != end; ++it) {
        options.insert("--" + std::regex_replace((*it)[1].str(), std::regex(R"(\\-)"), "-"));
    }
    return options;
}

// The options a hand-written page section names for its own program: those on lines that
// neither name another of the programs nor show another command (".B systemctl ...").
std::set<std::string> namedOptions(const std::string& program, const std::string& source) {
    static const std::regex otherProgram(R"(vantrel-[a-z-]*[a-z])");
    static const std::regex command(R"(^\.B\s+([^\s\\]+))");
    std::set<std::string> options;
    std::istringstream in(source);
    for (std::string text; std::getline(in, text);) {
        bool other = false;
        for (std::sregex_iterator it(text.begin(), text.end(), otherProgram), end; it != end;
             ++it) {
            other = other || (*it)[0] != program;
        }
        std::smatch shown;
        if (std::regex_search(text, shown, command) && shown[1] != program) {
            other = true;
        }
        if (!other) {
            options.merge(mentionedOptions(text));
        }
    }
    return options;
}

TEST(ManPages, EveryProgramHasAPageListingExactlyItsOptions) {
    if (!std::filesystem::is_directory(kManDir)) {
        GTEST_SKIP()
            << "this build makes no manual pages (a sanitizer build, or help2man or scdoc missing)";
    }
    const auto programs = shippedPrograms();
    ASSERT_FALSE(programs.empty());
    for (const auto& program : programs) {
        SCOPED_TRACE(program);
        const auto pagePath = kManDir / (program + ".1");
        ASSERT_TRUE(std::filesystem::exists(pagePath)) << "no manual page";
        const auto page = readText(pagePath);
        const auto shownHelp = helpText(program);
        const auto help = helpOptions(shownHelp);
        EXPECT_FALSE(help.empty());
        EXPECT_EQ(pageOptions(page), help);
        for (const std::string section :
             {"SYNOPSIS", "OPTIONS", "FILES", "SIGNALS", "EXIT STATUS", "EXAMPLES", "SEE ALSO"}) {
            const std::regex heading("\\n\\.SH \"?" + section + "\"?\\n");
            EXPECT_TRUE(std::regex_search(page, heading)) << "no section " << section;
        }
        const auto source = kManSources / (program + ".h2m");
        ASSERT_TRUE(std::filesystem::exists(source));
        const auto mentioned = mentionedOptions(shownHelp);
        for (const auto& named : namedOptions(program, readText(source))) {
            EXPECT_TRUE(mentioned.count(named))
                << source.filename() << " names " << named << ", which --help does not list";
        }
    }
}

// The settings file's page names exactly the keys the file takes: every long option of the
// relay but the one-shot ones and the two preferences' switches, which stay off the file.
TEST(ManPages, SettingsFilePageNamesEveryKeyOfTheFile) {
    const auto source = kManSources / "vantrel-relay.conf.5.scd";
    if (!std::filesystem::is_directory(kManDir)) {
        GTEST_SKIP() << "this build makes no manual pages (a sanitizer build, or help2man or "
                        "scdoc missing)";
    }
    ASSERT_TRUE(std::filesystem::exists(source));
    EXPECT_TRUE(std::filesystem::exists(kManDir / "vantrel-relay.conf.5"));

    std::set<std::string> keys;
    for (auto option : helpOptions(helpText("vantrel-relay"))) {
        keys.insert(option.substr(2));
    }
    for (const char* offTheFile :
         {"help", "version", "list-ports", "settings-dir", "auto-start", "enable-logging"}) {
        EXPECT_EQ(keys.erase(offTheFile), 1u) << offTheFile;
    }
    auto keysIn = [](const std::string& text, const std::regex& line) {
        std::set<std::string> found;
        std::istringstream in(text);
        for (std::string row; std::getline(in, row);) {
            std::smatch match;
            if (std::regex_search(row, match, line)) {
                found.insert(match[1]);
            }
        }
        return found;
    };
    const auto documented = keysIn(readText(source), std::regex(R"(^\*([a-z][a-z-]*)\* = )"));
    EXPECT_EQ(documented, keys);
    // The shipped example names each of them too, commented out.
    const auto example = keysIn(readText(kManSources / ".." / ".." / "resources" / "relay.conf"),
                                std::regex(R"(^#\s*([a-z][a-z-]*)\s*=)"));
    EXPECT_EQ(example, keys);
}

// A page as `man -l` shows it 80 columns wide; empty (with a failure) when it cannot.
std::string renderedPage(const std::filesystem::path& page) {
    TempDir dir;
    ::setenv("MANWIDTH", "80", 1);
    ChildProcess man("/usr/bin/man", {"-l", page.string()}, dir.path());
    EXPECT_EQ(man.waitExit(std::chrono::seconds(30)), 0) << man.stderrText();
    EXPECT_EQ(man.stderrText(), "");
    return man.stdoutText();
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : text.substr(first);
}

std::size_t indentOf(const std::string& line) {
    return line.find_first_not_of(' ');
}

// The lines of a rendered page's section `heading`, the heading left out.
std::vector<std::string> sectionLines(const std::string& rendered, const std::string& heading) {
    std::vector<std::string> lines;
    std::istringstream in(rendered);
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] != ' ') {
            inside = line == heading;
        } else if (inside) {
            lines.push_back(line);
        }
    }
    return lines;
}

// What the page generator made of each program's --help, as a reader sees it: each option an
// item of its own with the description beside or below it, a grouped list's subheadings under
// OPTIONS, a settings-file example in --help line by line, and the relay's page pointing to
// every other program (each of theirs back to it).
TEST(ManPages, RenderedPagesShowEachOptionAsAnItemAndEachExampleLineByLine) {
    if (!std::filesystem::is_directory(kManDir)) {
        GTEST_SKIP() << "this build makes no manual pages (a sanitizer build, or help2man or "
                        "scdoc missing)";
    }
    const auto programs = shippedPrograms();
    for (const auto& program : programs) {
        SCOPED_TRACE(program);
        const auto rendered = renderedPage(kManDir / (program + ".1"));
        ASSERT_FALSE(rendered.empty());

        // An item's tag starts at column 7 after a blank line and its description at column
        // 14: on the tag's line when the tag is short, else on the next. Text at column 7
        // under a tag is a description run into the tag.
        const auto options = sectionLines(rendered, "OPTIONS");
        ASSERT_FALSE(options.empty());
        for (std::size_t i = 1; i + 1 < options.size(); ++i) {
            if (indentOf(options[i]) == 7 && options[i][7] == '-' &&
                trimmed(options[i - 1]).empty()) {
                const auto& next = options[i + 1];
                EXPECT_TRUE(trimmed(next).empty() || indentOf(next) == 14)
                    << "item \"" << trimmed(options[i]) << "\" goes on as \"" << next << "\"";
            }
        }
        // A subheading (column 3) right above OPTIONS would head nothing.
        const auto description = sectionLines(rendered, "DESCRIPTION");
        for (auto line = description.rbegin(); line != description.rend(); ++line) {
            if (!trimmed(*line).empty()) {
                EXPECT_NE(indentOf(*line), 3u) << "subheading above OPTIONS: " << *line;
                break;
            }
        }

        std::set<std::string> renderedLines;
        std::istringstream renderedIn(rendered);
        for (std::string line; std::getline(renderedIn, line);) {
            renderedLines.insert(trimmed(line));
        }
        // Lines indented by two blanks with no column gap, two or more in a row, are an
        // example, not an option list.
        std::vector<std::string> block;
        std::istringstream help(helpText(program) + "\n");
        for (std::string line; std::getline(help, line);) {
            const bool exampleLine = line.rfind("  ", 0) == 0 && line.size() > 2 &&
                                     line[2] != ' ' && line[2] != '-' &&
                                     line.find("  ", 2) == std::string::npos;
            if (exampleLine) {
                block.push_back(line.substr(2));
                continue;
            }
            for (const auto& example : block.size() >= 2 ? block : std::vector<std::string>{}) {
                EXPECT_TRUE(renderedLines.count(example)) << "example line: " << example;
            }
            block.clear();
        }

        // Line breaks fall after a hyphen of a name too.
        std::string seeAlso;
        for (const auto& line : sectionLines(rendered, "SEE ALSO")) {
            const auto text = trimmed(line);
            seeAlso += !seeAlso.empty() && seeAlso.back() != '-' ? " " + text : text;
        }
        for (const auto& other : programs) {
            if (other != program && (program == "vantrel-relay" || other == "vantrel-relay")) {
                EXPECT_NE(seeAlso.find(other + "(1)"), std::string::npos)
                    << "SEE ALSO lacks " << other << ": " << seeAlso;
            }
        }
    }
}

// The protocol page is made from docs/protocol.md: as it renders, it holds every section of
// the guide and its code blocks line for line (a backslash or quote that roff took for markup
// would show here).
TEST(ManPages, ProtocolPageRendersTheWholeGuide) {
    const auto page = kManDir / "vantrel-relay-protocol.7";
    if (!std::filesystem::is_directory(kManDir)) {
        GTEST_SKIP() << "this build makes no manual pages (a sanitizer build, or help2man or "
                        "scdoc missing)";
    }
    ASSERT_TRUE(std::filesystem::exists(page));
    const auto rendered = renderedPage(page);
    ASSERT_FALSE(rendered.empty());

    std::set<std::string> renderedLines;
    std::istringstream renderedIn(rendered);
    for (std::string line; std::getline(renderedIn, line);) {
        renderedLines.insert(trimmed(line));
    }
    std::istringstream guide(readText(kManSources / ".." / "protocol.md"));
    bool inCode = false;
    std::size_t sections = 0;
    std::size_t codeLines = 0;
    for (std::string line; std::getline(guide, line);) {
        if (line.rfind("```", 0) == 0) {
            inCode = !inCode;
        } else if (inCode && !trimmed(line).empty()) {
            ++codeLines;
            EXPECT_TRUE(renderedLines.count(trimmed(line))) << "code line: " << line;
        } else if (!inCode && line.rfind("## ", 0) == 0) {
            ++sections;
            std::string heading = line.substr(3);
            for (auto& c : heading) {
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            }
            EXPECT_TRUE(renderedLines.count(heading)) << "section: " << line;
        }
    }
    EXPECT_GT(sections, 5u);
    EXPECT_GT(codeLines, 40u);
}

} // namespace
