#pragma once

#include "platform/UniqueFd.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include <termios.h>

namespace vantrel::test {

/// A pseudo-terminal pair that stands for a serial device: the slave is named
/// <directory>/tty.<name> (a symlink, as a udev rule would make it) and the test plays the
/// device through the master. The slave stays open in the fixture until destruction, so
/// bytes written before a port opens wait in the line.
class PtyDevice {
public:
    /// Opens the pair and makes the link; fails the current test when that is impossible.
    PtyDevice(const std::filesystem::path& directory, std::string name);
    /// Removes the link and closes both ends.
    ~PtyDevice();
    PtyDevice(const PtyDevice&) = delete;
    PtyDevice& operator=(const PtyDevice&) = delete;

    /// The device's name (<name> of tty.<name>).
    const std::string& name() const { return name_; }
    /// <directory>/tty.<name>.
    std::filesystem::path linkPath() const { return directory_ / ("tty." + name_); }
    /// The slave's own path (/dev/pts/N).
    const std::string& slavePath() const { return slavePath_; }
    /// The master descriptor, or -1 after closeMaster().
    int master() const { return master_.get(); }

    /// Writes all of `bytes` to the master: the port reads them.
    void write(std::string_view bytes) const;
    /// Reads from the master what the port wrote: at least `atLeast` bytes, or what came
    /// before `timeout` passed.
    std::string read(std::size_t atLeast, std::chrono::milliseconds timeout) const;
    /// The line settings the slave has now (read through the master).
    termios slaveAttributes() const;

    /// Closes the master: the port reads end of file.
    void closeMaster();
    /// Deletes the tty.<name> link (the device leaves the directory).
    void removeLink() const;
    /// A device unplugged: link removed, then the master closed.
    void unplug();

private:
    std::filesystem::path directory_; ///< the device directory
    std::string name_;                ///< device name
    std::string slavePath_;           ///< /dev/pts/N
    UniqueFd master_;                 ///< the device's end
    UniqueFd slave_;                  ///< held open so the line keeps its input
};

} // namespace vantrel::test
