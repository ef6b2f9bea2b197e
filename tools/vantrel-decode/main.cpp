// vantrel-decode: prints the reading records a headset byte stream yields, or writes a
// generated stream for trying things out without a headset.

#include "decoder/PacketDecoder.h"
#include "platform/ExitStatus.h"
#include "platform/FileHandle.h"
#include "platform/Log.h"
#include "platform/NumberParse.h"
#include "platform/OptionParser.h"
#include "platform/StandardDescriptors.h"
#include "streamgen/StreamGenerator.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace {

// The defaults named here repeat those of StreamOptions, so a change to either needs the other.
constexpr const char* kUsage =
    "Usage: vantrel-decode [--csv] [FILE]\n"
    "   or: vantrel-decode --generate SECONDS [options] [-o FILE]\n"
    "\n"
    "Reads a headset byte stream from FILE (or standard input when FILE is missing or \"-\")\n"
    "and prints the reading records that clients would receive, one per line, in decoding\n"
    "order: every raw record, blink and full records as they are formed.\n"
    "\n"
    "  --csv                print the CSV recording rows instead of the records\n"
    "  --generate SECONDS   write SECONDS of a generated headset stream instead\n"
    "  -o, --output FILE    write the generated stream to FILE (default: standard output)\n"
    "  --seed N             generator seed (default 1)\n"
    "  --blink-interval S   seconds between generated blinks, 0 for none (default 4)\n"
    "  --quality Q          signal quality of the generated stream, 0..200 (default 0)\n"
    "  --counting           generated raw samples count up instead of an EEG-like signal\n"
    "  --bad-checksum-rate R  fraction of generated packets with a wrong checksum (0..1)\n"
    "  --noise-rate R       fraction of generated packets preceded by noise bytes (0..1)\n"
    "  -v, --verbose        also print the decoder's own log lines to standard error\n"
    "  --version            print the version and exit\n"
    "  -h, --help           show this text\n"
    "\n"
    "Exit status: 0 a clean end; 1 the input or output failed; 2 a bad option or value.\n";

// Returns the exit status, so a caller can report and leave in one return statement.
int usageError(const std::string& message) {
    std::fputs(vantrel::usageErrorText("vantrel-decode", message).c_str(), stderr);
    return vantrel::kExitUsage;
}

// The type of `out` picks what is accepted: the seed is parsed as an unsigned 64-bit number, the
// quality as an int. On failure `out` keeps its value.
template <typename T> bool parseNumber(std::string_view text, T& out) {
    const auto value = vantrel::parseNumber<T>(text);
    if (value) {
        out = *value;
    }
    return value.has_value();
}

// Writes until nothing is left, as a pipe may take only part of a block. On false, errno is still
// that of the failed write, and the callers read it.
bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

int generate(double seconds, const vantrel::StreamOptions& options, const std::string& outPath) {
    // Owns the output file until the function returns. Standard output is used through its bare
    // number and is never put in here, so it is not closed.
    vantrel::FileHandle file;
    int fd = STDOUT_FILENO;
    if (!outPath.empty() && outPath != "-") {
        std::error_code error;
        file = vantrel::FileHandle::openForWriting(
            outPath, vantrel::FileHandle::Mode::CreateTruncate, error);
        if (error) {
            std::fprintf(stderr, "vantrel-decode: cannot write %s: %s\n", outPath.c_str(),
                         error.message().c_str());
            return 1;
        }
        fd = file.fd();
    }
    // One generator serves the whole run, so each piece continues where the last one ended; a new
    // one per second would repeat the same opening second.
    vantrel::StreamGenerator generator(options);
    // A second at a time keeps memory flat for long captures.
    for (double left = seconds; left > 0; left -= 1.0) {
        // 2.5 seconds are made as pieces of 1, 1 and 0.5. For 0 the loop does not run, and a named
        // file is left empty.
        const std::vector<std::uint8_t> bytes = generator.generateSeconds(left < 1.0 ? left : 1.0);
        if (!writeAll(fd, bytes.data(), bytes.size())) {
            std::fprintf(stderr, "vantrel-decode: write failed: %s\n", std::strerror(errno));
            return 1;
        }
    }
    return 0;
}

// The records as clients get them, one a line, while `enabled`.
struct RecordLines final : vantrel::ReadingSink {
    // Collects the text between two writes; decode sends it out and clears it after each block.
    std::string out;
    // Turned off for CSV output: the decoder still calls the sink, but `out` stays empty and
    // decode has nothing to write from it.
    bool enabled = true;

    void rawSample(std::int16_t sample) override {
        if (enabled) {
            vantrel::appendRawRecord(out, sample);
            out += '\n';
        }
    }
    void blink(std::int32_t strength) override {
        if (enabled) {
            vantrel::appendBlinkRecord(out, strength);
            out += '\n';
        }
    }
    void eegRecord(const vantrel::EegRecord& record) override {
        if (enabled) {
            vantrel::appendEegRecord(out, record);
            out += '\n';
        }
    }
};

// Reads blocks from the input and hands them to the decoder. Its output takes one of two ways:
// record lines gathered in `lines` and written here, or CSV rows that the decoder writes itself
// through its log file handle.
int decode(const std::string& inPath, bool csv) {
    vantrel::FileHandle input;
    int fd = STDIN_FILENO;
    if (!inPath.empty() && inPath != "-") {
        const int opened = ::open(inPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (opened < 0) {
            std::fprintf(stderr, "vantrel-decode: cannot read %s: %s\n", inPath.c_str(),
                         std::strerror(errno));
            return 1;
        }
        input = vantrel::FileHandle(opened);
        fd = opened;
    }

    // The decoder's trace lines ("blink", "blink value:N") are debug lines: shown with -v only.
    RecordLines lines;
    // The decoder reports to this very object, so `out` below shows what each block added. `lines`
    // is declared first and therefore outlives the decoder.
    vantrel::PacketDecoder decoder(lines);
    std::string& out = lines.out;
    if (csv) {
        // The rows go to standard output through the recording hook, as they would to a file.
        const int dupped = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
        if (dupped < 0) {
            std::fprintf(stderr, "vantrel-decode: %s\n", std::strerror(errno));
            return 1;
        }
        const std::string_view header = "Timestamp, Data Type, Value\n";
        // Written straight to the descriptor before recording is turned on, so the heading comes
        // ahead of the first row.
        writeAll(STDOUT_FILENO, reinterpret_cast<const std::uint8_t*>(header.data()),
                 header.size());
        decoder.setLogFileHandle(std::make_shared<vantrel::FileHandle>(dupped));
        decoder.setRecording(true);
        lines.enabled = false;
    }

    std::uint8_t buffer[4096];
    for (;;) {
        // A pipe or device may return fewer bytes than asked for, so blocks end at arbitrary
        // points and a packet can begin in one and finish in the next.
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            std::fprintf(stderr, "vantrel-decode: read failed: %s\n", std::strerror(errno));
            return 1;
        }
        // Zero bytes means the end of the input, or that the last writer has closed the pipe.
        if (n == 0) {
            break;
        }
        decoder.parseByte(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)));
        // Written after each block and not at the end, so live input shows up as it arrives and
        // the text does not pile up.
        if (!out.empty()) {
            if (!writeAll(STDOUT_FILENO, reinterpret_cast<const std::uint8_t*>(out.data()),
                          out.size())) {
                // A reader that leaves early, as head does, counts as a clean end. This relies on
                // main ignoring SIGPIPE; otherwise the signal would end the process before write
                // could return EPIPE.
                return errno == EPIPE ? 0 : 1;
            }
            out.clear();
        }
        // CSV rows do not pass through writeAll here, so their write errors have to be asked for.
        // Checking after each block stops the loop soon after the output fails, where it would
        // otherwise read the input to its end for nothing.
        if (const std::error_code error = decoder.recordingError()) {
            return error == std::errc::broken_pipe ? 0 : 1;
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // Comes before any file is opened: if the parent left descriptor 0, 1 or 2 closed, the next
    // file opened would get that number, and text meant for standard error could land in it.
    vantrel::openClosedStandardDescriptors();
    bool csv = false;
    bool generating = false;
    double seconds = 0;
    std::string inPath;
    std::string outPath;
    vantrel::StreamOptions options;

    const auto parsed = vantrel::parseArguments(std::vector<std::string>(argv + 1, argv + argc),
                                                {{"--csv", 0, false},
                                                 {"--generate", 0, true},
                                                 {"--output", 'o', true},
                                                 {"--seed", 0, true},
                                                 {"--blink-interval", 0, true},
                                                 {"--quality", 0, true},
                                                 {"--counting", 0, false},
                                                 {"--bad-checksum-rate", 0, true},
                                                 {"--noise-rate", 0, true},
                                                 {"--verbose", 'v', false}});
    if (!parsed.error.empty()) {
        return usageError(parsed.error);
    }
    // Options take effect in the order given, and a repeated one overrides the earlier. "--help
    // --quality 999" prints the help and succeeds, while "--quality 999 --help" stops at the bad
    // value.
    for (const auto& given : parsed.options) {
        const std::string_view arg = given.name;
        // A view into `parsed`, which lives until main returns; options without a value get an
        // empty one.
        const std::string_view v = given.value ? std::string_view(*given.value) : "";
        auto bad = [&](std::string_view what) {
            return usageError(vantrel::badValueText(given, what));
        };
        if (arg == "--help") {
            std::fputs(kUsage, stdout);
            return vantrel::kExitSuccess;
        } else if (arg == "--version") {
            std::fputs(vantrel::versionText("vantrel-decode").c_str(), stdout);
            return vantrel::kExitSuccess;
        } else if (arg == "--verbose") {
            vantrel::setLogThreshold(vantrel::LogLevel::Debug);
        } else if (arg == "--csv") {
            csv = true;
        } else if (arg == "--generate") {
            // Zero is allowed and yields an empty stream. The value is stored before its sign is
            // checked, which does no harm because a bad one leaves main at once.
            if (!parseNumber(v, seconds) || seconds < 0) {
                return bad("a number of seconds");
            }
            generating = true;
        } else if (arg == "--output") {
            outPath = v;
        } else if (arg == "--seed") {
            if (!parseNumber(v, options.seed)) {
                return bad("a whole number");
            }
        } else if (arg == "--blink-interval") {
            if (!parseNumber(v, options.blinkIntervalSeconds) || options.blinkIntervalSeconds < 0) {
                return bad("a number of seconds");
            }
        } else if (arg == "--quality") {
            // Both ends are allowed: 0 and 200 pass, -1 and 201 are refused.
            if (!parseNumber(v, options.signalQuality) || options.signalQuality < 0 ||
                options.signalQuality > 200) {
                return bad("a number from 0 to 200");
            }
        } else if (arg == "--counting") {
            options.countingRaw = true;
        } else if (arg == "--bad-checksum-rate") {
            if (!parseNumber(v, options.badChecksumRate) || options.badChecksumRate < 0 ||
                options.badChecksumRate > 1) {
                return bad("a number from 0 to 1");
            }
        } else if (arg == "--noise-rate") {
            if (!parseNumber(v, options.noiseRate) || options.noiseRate < 0 ||
                options.noiseRate > 1) {
                return bad("a number from 0 to 1");
            }
        }
    }
    if (parsed.operands.size() > 1) {
        return usageError("more than one input file");
    }
    if (!parsed.operands.empty()) {
        inPath = parsed.operands.front();
    }

    // Combinations are checked after the loop, once all options are known, so their order on the
    // command line does not matter.
    if (generating) {
        if (csv || !inPath.empty()) {
            return usageError("--generate takes no input file and no --csv");
        }
        return generate(seconds, options, outPath);
    }
    // Decoding prints to standard output only, so an output file is refused here instead of being
    // silently ignored.
    if (!outPath.empty()) {
        return usageError("-o goes with --generate");
    }
    // Set on the decoding path only, where a broken pipe is turned into an exit status; generate
    // returns above without reaching this line.
    std::signal(SIGPIPE, SIG_IGN);
    return decode(inPath, csv);
}
