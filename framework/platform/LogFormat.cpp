/*
 * Turns one log message into the exact bytes that standard error receives. The layout picks the
 * prefix: a level number for the journal, or local time, process id and a word for serious levels.
 * The message then passes through the escaper, and one line end closes it. Nothing is shared
 * between calls, so threads may format lines at the same time.
 */
#include "platform/LogFormat.h"

#include "platform/NumberFormat.h"
#include "platform/NumberParse.h"
#include "platform/Utf8.h"

#include <cstdlib>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

namespace vantrel {

std::string escapeControlCharacters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    static constexpr char kHex[] = "0123456789abcdef";
    const auto hex = [&](unsigned char byte) {
        out += "\\x";
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 0xf]);
    };
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80) {
            // Letters of other languages stay; a C1 control (U+009B opens a terminal command as
            // ESC [ does) and a byte that is no UTF-8 are written as bytes.
            std::size_t end = i;
            char32_t decoded = 0;
            if (decodeUtf8(text, end, decoded) && decoded >= 0xa0) {
                out.append(text.substr(i, end - i));
                i = end;
                continue;
            }
            // At least one byte is consumed even when decoding leaves `end` at `i`, so the loop
            // cannot stall. U+009B, the bytes c2 9b, decodes below 0xa0 and comes out as
            // "\xc2\x9b".
            const std::size_t stop = end > i ? end : i + 1;
            for (; i < stop; ++i) {
                hex(static_cast<unsigned char>(text[i]));
            }
            continue;
        }
        // Stepping here covers both the plain copy and the escapes below.
        ++i;
        if (byte >= 0x20 && byte != 0x7f) {
            out.push_back(c);
            continue;
        }
        switch (c) {
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            hex(byte);
        }
    }
    return out;
}

std::string formatLogLine(LogLayout layout, LogLevel level, std::string_view line,
                          std::chrono::system_clock::time_point when, pid_t pid) {
    std::string out;
    out.reserve(line.size() + 48);
    if (layout == LogLayout::Journal) {
        out += '<';
        out += formatInt(static_cast<int>(level));
        out += '>';
    } else {
        using namespace std::chrono;
        const std::time_t seconds = system_clock::to_time_t(when);
        const auto millis = duration_cast<milliseconds>(when.time_since_epoch()).count() % 1000;
        std::tm tm{};
        // The reentrant form fills the caller's own `tm`; log calls reach this code from several
        // threads without a lock.
        localtime_r(&seconds, &tm);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
        out += stamp;
        out += '.';
        // Three digits with leading zeros: 7 ms gives 0, 0, 7, written ".007".
        out += char('0' + millis / 100);
        out += char('0' + millis / 10 % 10);
        out += char('0' + millis % 10);
        out += " [";
        out += formatInt(pid);
        out += "] ";
        // Smaller numbers are more serious, so Notice (5) and above get no word.
        if (level <= LogLevel::Warning) {
            out += level == LogLevel::Warning ? "warning: " : "error: ";
        }
    }
    // Only the message is escaped, before the line end is added, so that newline is the line's
    // only real one.
    out += escapeControlCharacters(line);
    out += '\n';
    return out;
}

bool standardErrorIsJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr) {
        return false;
    }
    const std::string_view text(stream);
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    // The variable reads "device:inode", both decimal; a half that does not parse means no
    // journal.
    const auto device = parseNumber<unsigned long long>(text.substr(0, colon));
    const auto inode = parseNumber<unsigned long long>(text.substr(colon + 1));
    struct stat info {};
    if (!device || !inode || ::fstat(STDERR_FILENO, &info) != 0) {
        return false;
    }
    return static_cast<unsigned long long>(info.st_dev) == *device &&
           static_cast<unsigned long long>(info.st_ino) == *inode;
}

} // namespace vantrel
