// Parses arbitrary text as a /proc/net/tcp or tcp6 table: must never crash, never find more
// sockets than the text has lines, and a client count never exceeds the sockets found.

#include "server/ConnectedApplicationProbe.h"
#include "server/TcpPortSockets.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <sys/socket.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const auto port = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
    const std::string_view table(reinterpret_cast<const char*>(data) + 2, size - 2);
    const auto lines = static_cast<std::size_t>(std::count(table.begin(), table.end(), '\n')) + 1;
    for (const int family : {AF_INET, AF_INET6}) {
        const auto sockets =
            relay::parseTcpTable(table, family, port, relay::kOpenConnectionStates);
        if (sockets.size() > lines || relay::countClientEnds(sockets, port) > sockets.size()) {
            std::abort();
        }
    }
    return 0;
}
