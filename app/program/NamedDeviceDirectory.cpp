#include "program/NamedDeviceDirectory.h"

#include "serial/SerialDeviceRegistry.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace relay {

NamedDeviceDirectory::~NamedDeviceDirectory() {
    remove();
}

std::filesystem::path NamedDeviceDirectory::defaultParent() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    // A relative value or one that is not an existing directory is ignored in favour of the
    // temporary folder.
    if (runtime != nullptr && runtime[0] == '/' && std::filesystem::is_directory(runtime, ec)) {
        return runtime;
    }
    return std::filesystem::temp_directory_path(ec);
}

std::error_code NamedDeviceDirectory::create(const std::filesystem::path& parent,
                                             const std::filesystem::path& deviceDir,
                                             const std::vector<NamedDeviceOption>& devices) {
    remove();
    std::string pattern = (parent / "vantrel-relay-devices-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        return {errno, std::system_category()};
    }
    path_ = pattern;

    std::error_code ec;
    for (const auto& entry : vantrel::deviceEntries(deviceDir, ec)) {
        std::error_code linkError;
        std::filesystem::create_symlink(std::filesystem::absolute(entry), path_ / entry.filename(),
                                        linkError);
        if (linkError) {
            remove();
            return linkError;
        }
    }
    if (ec) {
        remove();
        return ec;
    }
    for (const auto& device : devices) {
        if (isBluetoothDevice(device)) {
            continue; // no node: BlueZ offers it
        }
        // A named device takes the place of a node of the same name that the directory had.
        std::filesystem::remove(path_ / ("cu." + device.name), ec);
        if (auto error = vantrel::linkNamedDevice(path_, device.name,
                                                  std::filesystem::absolute(device.path))) {
            remove();
            return error;
        }
    }
    return {};
}

void NamedDeviceDirectory::remove() {
    if (path_.empty()) {
        return;
    }
    std::error_code ec;
    // remove_all deletes symbolic links without following them, so the devices they point to are
    // untouched.
    std::filesystem::remove_all(path_, ec);
    path_.clear();
}

} // namespace relay
