#include "MonitorOptions.h"

#include "platform/NumberParse.h"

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
           "  --help          show this text\n"
           "\n"
           "Without --once it retries every second until it is stopped (Ctrl-C).\n"
           "When standard output is not a terminal it writes a plain status line a second.\n";
}

ParsedOptions parseMonitorOptions(const std::vector<std::string>& args) {
    MonitorOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> value;
        if (auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        auto takeValue = [&]() -> std::optional<std::string> {
            if (value) {
                return value;
            }
            if (i + 1 < args.size()) {
                return args[++i];
            }
            return std::nullopt;
        };
        auto flag = [&](bool& target) {
            if (value) {
                return false;
            }
            target = true;
            return true;
        };
        bool ok = true;
        if (name == "--help" || name == "-h") {
            ok = flag(options.help);
        } else if (name == "--raw") {
            ok = flag(options.raw);
        } else if (name == "--print") {
            ok = flag(options.print);
        } else if (name == "--once") {
            ok = flag(options.once);
        } else if (name == "--host") {
            auto text = takeValue();
            ok = text && !text->empty();
            if (ok) {
                options.host = *text;
            }
        } else if (name == "--port") {
            auto text = takeValue();
            auto port = text ? parseNumber<unsigned>(*text) : std::nullopt;
            ok = port && *port >= 1 && *port <= 65535;
            if (ok) {
                options.port = static_cast<std::uint16_t>(*port);
            }
        } else if (name == "--count") {
            auto text = takeValue();
            auto count = text ? parseNumber<std::uint64_t>(*text) : std::nullopt;
            ok = count && *count > 0;
            if (ok) {
                options.count = count;
            }
        } else if (name == "--seconds") {
            auto text = takeValue();
            auto seconds = text ? parseNumber<double>(*text) : std::nullopt;
            ok = seconds && std::isfinite(*seconds) && *seconds > 0;
            if (ok) {
                options.seconds = seconds;
            }
        } else {
            return {std::nullopt, "unknown option " + args[i]};
        }
        if (!ok) {
            return {std::nullopt, "bad or missing value for " + name};
        }
    }
    return {options, ""};
}

} // namespace vantrel::monitor
