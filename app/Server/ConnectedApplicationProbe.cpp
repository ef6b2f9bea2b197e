#include "Server/ConnectedApplicationProbe.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>

namespace relay {

namespace {

/// State code of an established TCP socket in the kernel's tables.
constexpr std::string_view kEstablished = "01";

/// The next white-space separated field of `line` from `pos`.
std::string_view nextField(std::string_view line, std::size_t& pos) {
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) {
        ++pos;
    }
    const std::size_t start = pos;
    while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t') {
        ++pos;
    }
    return line.substr(start, pos - start);
}

/// Whether an "ADDRESS:PORT" field (hex) carries `port`.
bool fieldHasPort(std::string_view field, std::uint16_t port) {
    const auto colon = field.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || field.size() - colon - 1 != 4) {
        return false;
    }
    unsigned value = 0;
    const char* first = field.data() + colon + 1;
    const char* last = field.data() + field.size();
    const auto [end, ec] = std::from_chars(first, last, value, 16);
    return ec == std::errc() && end == last && value == port;
}

/// The whole content of a file, empty when it cannot be read.
std::string readTable(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return {};
    }
    std::ostringstream text;
    text << in.rdbuf();
    return std::move(text).str();
}

} // namespace

std::size_t countEstablishedRows(std::string_view table, std::uint16_t port) {
    std::size_t rows = 0;
    std::size_t lineStart = 0;
    while (lineStart < table.size()) {
        auto lineEnd = table.find('\n', lineStart);
        if (lineEnd == std::string_view::npos) {
            lineEnd = table.size();
        }
        const std::string_view line = table.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 1;

        // "sl: local remote st ..."; the header's first field has no trailing colon number.
        std::size_t pos = 0;
        const auto slot = nextField(line, pos);
        if (slot.size() < 2 || slot.back() != ':') {
            continue;
        }
        const auto local = nextField(line, pos);
        const auto remote = nextField(line, pos);
        const auto state = nextField(line, pos);
        if (state == kEstablished && (fieldHasPort(local, port) || fieldHasPort(remote, port))) {
            ++rows;
        }
    }
    return rows;
}

int connectedApplicationCount(std::uint16_t port, const std::string& tcpTablePath,
                              const std::string& tcp6TablePath) {
    const std::size_t rows = countEstablishedRows(readTable(tcpTablePath), port) +
                             countEstablishedRows(readTable(tcp6TablePath), port);
    // One row is the client's own connection seen from the relay's end.
    return rows == 0 ? 0 : static_cast<int>(std::min<std::size_t>(rows - 1, 1 << 30));
}

} // namespace relay
