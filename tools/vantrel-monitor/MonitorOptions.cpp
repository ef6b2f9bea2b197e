/*
 * Turns the monitor's argument list into a MonitorOptions value and holds the help text. The
 * shared parseArguments splits the list by a table of option names; a loop then checks each value
 * and stores it over the defaults. The first problem found ends the work, so a caller gets either
 * options or an error text. Help and version requests are just flags here, left for the caller to
 * act on.
 */
#include "MonitorOptions.h"

#include "platform/NumberParse.h"
#include "platform/OptionParser.h"

#include <cmath>

namespace vantrel::monitor {
std::string monitorUsage() {
    return "Usage: vantrel-monitor [options]\n"
           "Connects to Vantrel Relay, asks for its readings and shows them live.\n"
           "\n"
           "  --host HOST     relay host (default 127.0.0.1)\n"
           "  --port PORT     relay TCP port (default 13854)\n"
           "  --raw           ask for the raw EEG samples too (rate, and lost samples when\n"
           "                  the raw sample counts up, as vantrel-sim --counting sends it)\n"
           "  --print         write each record as it comes, one per line, no screen\n"
           "  --count N       stop after N records\n"
           "  --seconds S     stop after S seconds (fractions allowed)\n"
           "  --once          do not retry: exit with status 1 when nothing listens or the\n"
           "                  relay closes the connection\n"
           "  --version       print the version and exit\n"
           "  -h, --help      show this text\n"
           "\n"
           "Without --once it retries every second until it is stopped (Ctrl-C).\n"
           "When standard output is not a terminal it writes a plain status line a second.\n"
           "\n"
           "Exit status: 0 a clean end; 1 the relay could not be reached or closed the\n"
           "connection (with --once); 2 a bad option or value.\n";
}

ParsedOptions parseMonitorOptions(const std::vector<std::string>& args) {
    // The last field tells whether the option takes a value. --help and --version are not listed
    // although the loop below handles them, so those names can only come from parseArguments
    // itself.
    static const std::vector<OptionSpec> specs = {
        {"--host", 0, true},  {"--port", 0, true},    {"--raw", 0, false},  {"--print", 0, false},
        {"--count", 0, true}, {"--seconds", 0, true}, {"--once", 0, false},
    };
    const auto parsed = parseArguments(args, specs);
    if (!parsed.error.empty()) {
        return {std::nullopt, parsed.error};
    }
    if (!parsed.operands.empty()) {
        return {std::nullopt, "unexpected argument " + parsed.operands.front()};
    }
    MonitorOptions options;
    // An option given again overwrites the earlier value, but each one is checked, so a bad first
    // --port still fails when a good one follows.
    for (const auto& given : parsed.options) {
        const std::string& name = given.name;
        // An option without a value reads as empty text, which the plain flags ignore.
        const std::string text = given.value.value_or("");
        std::string bad;
        if (name == "--help") {
            options.help = true;
        } else if (name == "--version") {
            options.version = true;
        } else if (name == "--raw") {
            options.raw = true;
        } else if (name == "--print") {
            options.print = true;
        } else if (name == "--once") {
            options.once = true;
        } else if (name == "--host") {
            if (text.empty()) {
                bad = "a host name or address";
            } else {
                options.host = text;
            }
        } else if (name == "--port") {
            // Read into a type wider than 16 bits so that the range test sees the real number:
            // 70000 is refused here, where the cast alone would turn it into 4464.
            auto port = parseNumber<unsigned>(text);
            if (!port || *port < 1 || *port > 65535) {
                bad = "a port number from 1 to 65535";
            } else {
                options.port = static_cast<std::uint16_t>(*port);
            }
        } else if (name == "--count") {
            auto count = parseNumber<std::uint64_t>(text);
            // Zero is refused because no limit is expressed by leaving count unset.
            if (!count || *count == 0) {
                bad = "a number of records above 0";
            } else {
                options.count = count;
            }
        } else if (name == "--seconds") {
            auto seconds = parseNumber<double>(text);
            // NaN needs the isfinite test: it compares false with everything and would pass the
            // check against 0.
            if (!seconds || !std::isfinite(*seconds) || *seconds <= 0) {
                bad = "seconds above 0";
            } else {
                options.seconds = seconds;
            }
        }
        // The branches put what was expected into bad, so the message is built in this one place.
        if (!bad.empty()) {
            return {std::nullopt, badValueText(given, bad)};
        }
    }
    return {options, ""};
}

} // namespace vantrel::monitor
