#pragma once

#include "program/CommandLine.h"

#include <filesystem>
#include <system_error>
#include <vector>

namespace relay {

/// A private device directory for ports given a headset name on the command line: it holds
/// tty.NAME for each of them and, beside them, the tty.* and cu.* nodes the device directory
/// had at start, so the port manager and the port discovery see one directory with both.
class NamedDeviceDirectory {
public:
    /// Nothing made yet.
    NamedDeviceDirectory() = default;
    /// Removes the directory and its links (never the devices).
    ~NamedDeviceDirectory();
    NamedDeviceDirectory(const NamedDeviceDirectory&) = delete;
    NamedDeviceDirectory& operator=(const NamedDeviceDirectory&) = delete;

    /// Makes a fresh directory under `parent` with the nodes of `deviceDir` and the named
    /// `devices`; the first failure, with nothing left behind.
    std::error_code create(const std::filesystem::path& parent,
                           const std::filesystem::path& deviceDir,
                           const std::vector<NamedDeviceOption>& devices);
    /// The directory made by create, empty before.
    const std::filesystem::path& path() const { return path_; }
    /// Removes the directory now (also done by the destructor).
    void remove();

    /// Where the directory goes: $XDG_RUNTIME_DIR when set, else the temporary folder.
    static std::filesystem::path defaultParent();

private:
    std::filesystem::path path_; ///< the private directory, empty when none
};

} // namespace relay
