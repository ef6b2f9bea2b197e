#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

namespace vantrel {

class PelloSerialPort;

/// A failed system call of a port, as its delegate receives it.
struct SerialPortError {
    std::error_code code;    ///< errno at the time of the report (system category: POSIX domain)
    std::string description; ///< the strerror text of that errno
    std::string filePath;    ///< the port's path
};

/// Receiver of a serial port's notices. Every notice but serialPortWasClosed runs on the main
/// queue; serialPortWasClosed runs on the thread that closed the port. The data and removal
/// notices are optional: the port asks takesDataNotices() / takesRemovalNotices() first.
class PelloSerialPortDelegate {
public:
    virtual ~PelloSerialPortDelegate() = default;

    /// One read's bytes, exactly, in read order.
    virtual void serialPortDidReceiveData(PelloSerialPort& port,
                                          const std::vector<std::uint8_t>& data) {
        (void)port;
        (void)data;
    }
    /// Whether this delegate wants serialPortDidReceiveData.
    virtual bool takesDataNotices() const { return false; }

    /// The port's device left the system; the port closes right after this notice.
    virtual void serialPortWasRemovedFromSystem(PelloSerialPort& port) { (void)port; }
    /// Whether this delegate wants serialPortWasRemovedFromSystem.
    virtual bool takesRemovalNotices() const { return false; }

    /// A system call of the port failed.
    virtual void serialPortDidEncounterError(PelloSerialPort& port,
                                             const SerialPortError& error) = 0;
    /// The port opened; comes before any data of that opening.
    virtual void serialPortWasOpened(PelloSerialPort& port) = 0;
    /// The port closed (on the closing thread).
    virtual void serialPortWasClosed(PelloSerialPort& port) = 0;
    /// A device that was streaming fell silent, or its descriptor reached end of file.
    virtual void serialPortConnectionInterrupt() = 0;
};

} // namespace vantrel
