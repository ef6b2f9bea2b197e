#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace relay {

/// Counts the rows of a /proc/net/tcp or /proc/net/tcp6 table in state ESTABLISHED whose local
/// or remote port is `port`. Malformed rows and the header line are skipped.
std::size_t countEstablishedRows(std::string_view table, std::uint16_t port);

/// ESTABLISHED rows for `port` in both tables, less one, never below 0 (a missing table counts
/// no rows). Reads the files; no shell, no child process; logs nothing.
int connectedApplicationCount(std::uint16_t port, const std::string& tcpTablePath,
                              const std::string& tcp6TablePath);

} // namespace relay
