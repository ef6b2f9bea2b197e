// Parses arbitrary text as a /proc/net/tcp table: must never crash, and a count never exceeds
// the number of lines.

#include "Server/ConnectedApplicationProbe.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const auto port = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
    const std::string_view table(reinterpret_cast<const char*>(data) + 2, size - 2);
    const auto rows = relay::countEstablishedRows(table, port);
    const auto lines = static_cast<std::size_t>(std::count(table.begin(), table.end(), '\n')) + 1;
    if (rows > lines) {
        std::abort();
    }
    return 0;
}
