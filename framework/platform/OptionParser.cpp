/*
 * Turns a list of words into options and operands by driving getopt_long, and builds the texts for
 * usage errors, versions and refused values. parseArguments translates the specs into the tables
 * getopt_long wants, then maps each code it returns back to a spec, so a result carries the long
 * name even when the short form was given. The first fault ends the scan with error set.
 * getopt_long keeps its position in process-wide globals, so two scans must not overlap.
 */
#include "platform/OptionParser.h"

#include <getopt.h>

namespace vantrel {
namespace {

// Long options return this base plus their index, clear of the one-byte short codes: the third
// option gives 258.
constexpr int kLongBase = 256;

} // namespace

ParsedArguments parseArguments(const std::vector<std::string>& args,
                               const std::vector<OptionSpec>& options) {
    std::vector<OptionSpec> all = options;
    all.push_back({"--help", 'h', false});
    all.push_back({"--version", 0, false});

    std::vector<std::string> names; // without the dashes, kept alive for getopt_long
    names.reserve(all.size());
    std::vector<option> longOptions;
    // ':' first: a missing value is told apart from an unknown option; '+' is not used, so
    // operands may stand anywhere, as with the GNU tools.
    std::string shortOptions = ":";
    for (std::size_t i = 0; i < all.size(); ++i) {
        names.push_back(all[i].name.substr(2));
        if (all[i].shortName != 0) {
            shortOptions += all[i].shortName;
            if (all[i].takesValue) {
                shortOptions += ':';
            }
        }
    }
    // The c_str() pointers are taken only once names has stopped growing; a reallocation could
    // move the strings and leave them dangling.
    for (std::size_t i = 0; i < all.size(); ++i) {
        longOptions.push_back({names[i].c_str(),
                               all[i].takesValue ? required_argument : no_argument, nullptr,
                               kLongBase + static_cast<int>(i)});
    }
    longOptions.push_back({nullptr, 0, nullptr, 0});

    std::string program = "program";
    std::vector<char*> argv{program.data()};
    // getopt_long wants writable char pointers and reorders them, so it works on a copy that lives
    // until the operands are read.
    std::vector<std::string> words = args;
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    const int argc = static_cast<int>(argv.size()) - 1;

    auto specOf = [&](int code) -> const OptionSpec* {
        if (code >= kLongBase && code < kLongBase + static_cast<int>(all.size())) {
            return &all[static_cast<std::size_t>(code - kLongBase)];
        }
        for (const auto& option : all) {
            if (option.shortName != 0 && option.shortName == code) {
                return &option;
            }
        }
        return nullptr;
    };

    ParsedArguments parsed;
    // Keeps getopt_long from printing its own messages; the caller gets the fault in error
    // instead.
    opterr = 0;
    optind = 0; // a fresh scan, whatever an earlier one left
    for (;;) {
        const int code =
            ::getopt_long(argc, argv.data(), shortOptions.c_str(), longOptions.data(), nullptr);
        if (code == -1) {
            break;
        }
        const std::string word =
            optind - 1 < argc ? argv[static_cast<std::size_t>(optind - 1)] : "";
        if (code == ':') {
            const OptionSpec* option = specOf(optopt);
            parsed.error = "missing value for " + (option ? option->name : word);
            return parsed;
        }
        if (code == '?') {
            const OptionSpec* option = specOf(optopt);
            // For "--help=x" optopt holds the long code of --help, so specOf finds it. An unknown
            // long option leaves optopt at 0 and reaches the last branch, where "--foo=1" is
            // reported as "--foo".
            if (option != nullptr && !option->takesValue && word.find('=') != std::string::npos) {
                parsed.error = option->name + " takes no value";
            } else if (optopt != 0 && option == nullptr) {
                parsed.error = std::string("unknown option -") + static_cast<char>(optopt);
            } else {
                parsed.error = "unknown option " + word.substr(0, word.find('='));
            }
            return parsed;
        }
        const OptionSpec* option = specOf(code);
        if (option == nullptr) {
            parsed.error = "unknown option " + word;
            return parsed;
        }
        GivenOption given{option->name, std::nullopt};
        if (option->takesValue) {
            given.value = optarg != nullptr ? optarg : "";
        }
        parsed.options.push_back(std::move(given));
    }
    // By now getopt_long has moved the operands behind the options, so they run from optind to the
    // end.
    for (int i = optind; i < argc; ++i) {
        parsed.operands.emplace_back(argv[static_cast<std::size_t>(i)]);
    }
    return parsed;
}

std::string usageErrorText(std::string_view program, std::string_view message) {
    std::string text(program);
    text += ": ";
    text += message;
    text += "\nTry '";
    text += program;
    text += " --help'.\n";
    return text;
}

std::string versionText(std::string_view program) {
    return std::string(program) + " " + VANTREL_VERSION + "\n";
}

std::string badValueText(const GivenOption& option, std::string_view what) {
    return "bad value '" + option.value.value_or("") + "' for " + option.name + ": " +
           std::string(what);
}

} // namespace vantrel
