#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

/// One option a program takes.
struct OptionSpec {
    std::string name;        ///< the long name with its dashes, "--port"
    char shortName = 0;      ///< a one-letter form ('h' for -h), 0 for none
    bool takesValue = false; ///< "--port 13854" and "--port=13854"
};

/// One option as given, in command-line order.
struct GivenOption {
    std::string name;                 ///< the long name with its dashes, "--port"
    std::optional<std::string> value; ///< set for an option that takes a value
};

/// What parseArguments read: the options and the operands, or the first fault.
struct ParsedArguments {
    std::vector<GivenOption> options;  ///< in order; --help and --version among them
    std::vector<std::string> operands; ///< the words that are no option, in order
    std::string error;                 ///< "unknown option --x", "missing value for --port"
};

/// Reads a command line the way every program of the relay does, with getopt_long: long
/// options as "--name value" or "--name=value", one-letter forms, unambiguous abbreviations,
/// "--" ending the options. Every program takes --help (-h) and --version besides `specs`.
ParsedArguments parseArguments(const std::vector<std::string>& args,
                               const std::vector<OptionSpec>& specs);

/// The message every program prints for a usage error, before it exits with status 2:
/// "PROGRAM: MESSAGE\nTry 'PROGRAM --help'.\n".
std::string usageErrorText(std::string_view program, std::string_view message);

/// What --version prints: "PROGRAM VERSION\n".
std::string versionText(std::string_view program);

/// "bad value 'TEXT' for --NAME: WHAT", the wording of a refused value everywhere.
std::string badValueText(const GivenOption& option, std::string_view what);

} // namespace vantrel
