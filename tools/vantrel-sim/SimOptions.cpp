/*
 * Turns the simulator's command line into a SimOptions, or into one message saying what is wrong
 * with it, and holds the help text. Two tables drive the parsing: one maps options with a value to
 * setters that check and store it, the other maps plain switches to the booleans they turn on. The
 * list of accepted options for parseArguments() is built from the same tables. Values are checked
 * singly first and combinations afterwards, and the first problem found ends the parse with no
 * options returned.
 */
#include "SimOptions.h"

#include "platform/NumberParse.h"
#include "platform/OptionParser.h"

#include <cmath>
#include <functional>
#include <map>
#include <type_traits>

namespace vantrel::sim {
namespace {

// Refuses text that is not a number, infinities, NaN and negative values. Zero depends on the
// caller: a fault may start at 0 seconds, but a length or duration of 0 is refused.
std::optional<double> parseSeconds(const std::string& text, bool allowZero) {
    auto value = parseNumber<double>(text);
    if (!value || !std::isfinite(*value) || *value < 0 || (!allowZero && *value == 0)) {
        return std::nullopt;
    }
    return value;
}

} // namespace

// The defaults and ranges here are plain text, not taken from the code. A change to SimOptions or
// to a limit in parseSimOptions(), such as 0 to 200 for --signal, has to be repeated here.
std::string simUsage() {
    return "Usage: vantrel-sim [options]\n"
           "A virtual headset: opens a pseudo-terminal, links <device-dir>/tty.<Name> to it and\n"
           "streams the headset's packets at the real rate (512 raw packets a second and one\n"
           "packet of signal quality, band powers, attention and meditation a second). While\n"
           "nobody has the device open its bytes fall on the floor, as a real headset's do.\n"
           "\n"
           "Device:\n"
           "  --device-dir DIR        directory for the link (default /dev; needs root there)\n"
           "  --name NAME             headset device name (default LumoPulseMobile-Sim); the\n"
           "                          link is DIR/tty.NAME\n"
           "Stream:\n"
           "  --seed N                random seed; the same seed gives the same stream (1)\n"
           "  --blink-interval S      a blink every S seconds, 0 for none (4)\n"
           "  --signal Q              signal quality 0 (good) to 200 (off the head) (0)\n"
           "  --attention N           centre of the attention values, 0 to 100 (50)\n"
           "  --meditation N          centre of the meditation values, 0 to 100 (50)\n"
           "  --counting              raw sample n is n wrapped to 16 bits, so a reader can\n"
           "                          tell lost or reordered samples (no EEG shape, no blinks)\n"
           "  --bad-checksum-rate R   chance 0 to 1 that a packet's checksum is wrong (0)\n"
           "  --noise-rate R          chance 0 to 1 of 1 to 8 noise bytes before a packet (0)\n"
           "  --replay FILE           stream the bytes of FILE (a capture of a headset) at the\n"
           "                          line rate, 57600 baud 8N1 = 5760 bytes a second, once;\n"
           "                          afterwards the device stays, silent\n"
           "  --loop                  with --replay: start the file again at its end\n"
           "Faults:\n"
           "  --silence-after S       go silent S seconds after the start (device stays)...\n"
           "  --silence-for N         ...for N seconds\n"
           "  --unplug-after S        unplug S seconds after the start: the link goes and the\n"
           "                          pseudo-terminal closes...\n"
           "  --unplug-for N          ...and N seconds later a new one is linked\n"
           "  --repeat                scheduled faults come back S seconds after each end\n"
           "  SIGUSR1                 toggles silence\n"
           "  SIGUSR2                 toggles unplugged\n"
           "  The stream's clock runs on through every fault: what falls due meanwhile is lost.\n"
           "Run:\n"
           "  --duration S            end after S seconds (default: run until stopped)\n"
           "  --version               print the version and exit\n"
           "  -h, --help              show this text\n"
           "\n"
           "SIGINT or SIGTERM end it; it removes its link. When ready it writes one line to\n"
           "standard error naming the link and the pseudo-terminal it points to.\n"
           "\n"
           "Exit status: 0 a clean end; 1 the device could not be made;\n"
           "2 a bad option or value.\n";
}

// The setters built below hold references to o and to the local flags, so they must not outlive
// this call.
ParsedSimOptions parseSimOptions(const std::vector<std::string>& args) {
    SimOptions o;
    bool silenceAfter = false;
    bool silenceFor = false;
    bool unplugAfter = false;
    bool unplugFor = false;
    using Setter = std::function<bool(const std::string&)>;
    // Builds a setter for a number between low and high, both included. The text is read as a
    // double whatever the target's type, and the target is written only after all checks have
    // passed.
    auto number = [](auto& target, double low, double high) {
        return [&target, low, high](const std::string& text) {
            auto v = parseNumber<double>(text);
            if (!v || !std::isfinite(*v) || *v < low || *v > high) {
                return false;
            }
            // The target's deduced type is a reference, which is never integral, so the reference
            // is stripped first. For an integral target 50 passes and 50.5 is refused instead of
            // being cut to 50.
            if (std::is_integral_v<std::remove_reference_t<decltype(target)>> &&
                std::floor(*v) != *v) {
                return false; // a whole number was asked for
            }
            target = static_cast<std::remove_reference_t<decltype(target)>>(*v);
            return true;
        };
    };
    // Also records that the option was given. The value alone could not tell: --silence-after 0 is
    // valid and equals the default.
    auto seconds = [](double& target, bool& given, bool allowZero) {
        return [&target, &given, allowZero](const std::string& text) {
            auto v = parseSeconds(text, allowZero);
            given = v.has_value();
            if (v) {
                target = *v;
            }
            return given;
        };
    };
    // The setter needs a plain double to write to, so the value goes into the optional field only
    // at the end, and only if it was given.
    double duration = 0;
    bool durationGiven = false;
    const std::map<std::string, Setter> valued = {
        {"--device-dir",
         [&](const std::string& t) {
             // Stored before it is checked, which does not matter: a false result ends the parse
             // and o is dropped.
             o.deviceDir = t;
             return !t.empty();
         }},
        {"--name",
         [&](const std::string& t) {
             o.name = t;
             // The name becomes part of the file name tty.NAME, so a slash would turn it into a
             // path through another directory.
             return !t.empty() && t.find('/') == std::string::npos;
         }},
        {"--seed",
         [&](const std::string& t) {
             // Read as an integer rather than through number(), because a double cannot hold every
             // 64-bit value: 9007199254740993 would become 9007199254740992 and give a different
             // stream.
             auto v = parseNumber<std::uint64_t>(t);
             if (v) {
                 o.stream.seed = *v;
             }
             return v.has_value();
         }},
        {"--blink-interval", number(o.stream.blinkIntervalSeconds, 0, 1e6)},
        {"--signal", number(o.stream.signalQuality, 0, 200)},
        {"--attention", number(o.stream.attention, 0, 100)},
        {"--meditation", number(o.stream.meditation, 0, 100)},
        {"--bad-checksum-rate", number(o.stream.badChecksumRate, 0, 1)},
        {"--noise-rate", number(o.stream.noiseRate, 0, 1)},
        {"--silence-after", seconds(o.silence.after, silenceAfter, true)},
        {"--silence-for", seconds(o.silence.length, silenceFor, false)},
        {"--unplug-after", seconds(o.unplug.after, unplugAfter, true)},
        {"--unplug-for", seconds(o.unplug.length, unplugFor, false)},
        {"--replay",
         [&](const std::string& t) {
             o.replayFile = t;
             return !t.empty();
         }},
        {"--duration", seconds(duration, durationGiven, false)},
    };
    const std::map<std::string, bool*> flags = {{"--counting", &o.stream.countingRaw},
                                                {"--repeat", &o.repeat},
                                                {"--loop", &o.loop},
                                                {"--help", &o.help},
                                                {"--version", &o.version}};
    std::vector<OptionSpec> specs;
    for (const auto& [name, setter] : valued) {
        specs.push_back({name, 0, true});
    }
    for (const auto& [name, target] : flags) {
        // These two are kept out of the list but stay in flags, so when the parser reports one it
        // is set like any other switch.
        if (name != "--help" && name != "--version") {
            specs.push_back({name, 0, false});
        }
    }
    const auto parsed = parseArguments(args, specs);
    if (!parsed.error.empty()) {
        return {std::nullopt, parsed.error};
    }
    if (!parsed.operands.empty()) {
        return {std::nullopt, "unexpected argument " + parsed.operands.front()};
    }
    // Options are applied in the order the parser lists them. A name that is not a switch must be
    // in valued, since the list was built from these two tables; a new option therefore belongs in
    // exactly one of them.
    for (const auto& given : parsed.options) {
        if (auto f = flags.find(given.name); f != flags.end()) {
            *f->second = true;
        } else if (!valued.at(given.name)(*given.value)) {
            return {std::nullopt, badValueText(given, "see --help")};
        }
    }
    // Unequal flags mean that just one of the pair was given: a start without a length, or a
    // length without a start.
    if (silenceAfter != silenceFor) {
        return {std::nullopt, "--silence-after and --silence-for go together"};
    }
    if (unplugAfter != unplugFor) {
        return {std::nullopt, "--unplug-after and --unplug-for go together"};
    }
    if (o.loop && !o.replayFile) {
        return {std::nullopt, "--loop needs --replay FILE"};
    }
    if (o.repeat && !silenceAfter && !unplugAfter) {
        return {std::nullopt, "--repeat needs a --silence-after or --unplug-after schedule"};
    }
    // A repeated fault returns `after` seconds after each end. With --silence-after 0
    // --silence-for 5 the next silence would begin the moment the last one ended, leaving no
    // stream between them. Without --repeat a start at 0 is accepted.
    if (o.repeat &&
        ((silenceAfter && o.silence.after == 0) || (unplugAfter && o.unplug.after == 0))) {
        return {std::nullopt, "--repeat needs a fault that starts after more than 0 seconds"};
    }
    // The pair checks above have passed, so the flag for the start also stands for the length.
    o.silence.enabled = silenceAfter;
    o.unplug.enabled = unplugAfter;
    if (durationGiven) {
        o.duration = duration;
    }
    return {o, ""};
}

} // namespace vantrel::sim
