#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

namespace vantrel {

class SerialPort;

/// A failed system call of a port, as its delegate receives it.
struct SerialPortError {
    std::error_code code;    ///< errno at the time of the report (system category: POSIX domain)
    std::string description; ///< the strerror text of that errno
    std::string filePath;    ///< the port's path
};

/// What a read of an open port came to. Silence, end of file and a failed read are told
/// apart, and the port's log says which, even where its user treats them alike: an unplugged
/// device must never look like silence.
struct ReadResult {
    /// Which outcome it is.
    enum class Kind {
        Data,      ///< bytes arrived: `data`, exactly as read
        Timeout,   ///< a stream that flowed steadily fell silent for half a second
        EndOfFile, ///< the read found end of file (the other end hung up)
        Error,     ///< the read failed with `error` (EIO: the device is gone)
    };

    Kind kind = Kind::Data;         ///< the outcome
    std::vector<std::uint8_t> data; ///< Data: the bytes of one read, in read order
    std::error_code error;          ///< Error: the read's errno (system category)

    /// Bytes read.
    static ReadResult ofData(std::vector<std::uint8_t> bytes) {
        return {Kind::Data, std::move(bytes), {}};
    }
    /// The silence of a steady stream.
    static ReadResult timeout() { return {Kind::Timeout, {}, {}}; }
    /// End of file.
    static ReadResult endOfFile() { return {Kind::EndOfFile, {}, {}}; }
    /// A failed read.
    static ReadResult failure(std::error_code code) { return {Kind::Error, {}, code}; }
};

/// Receiver of a serial port's notices. A notice runs on the thread where what it tells of
/// happened: the opened notice on the thread that opened the port, the read results on the
/// port's event loop, the closed notice on the thread that closed it, a failure where the
/// failing call ran (the loop for the reads' own work: the modem lines, the writes). The
/// removal notice runs where the removal was seen, followed there by the close: the port
/// manager's notice queue for a device that left the list (the main queue, on the loop in
/// both programs), the port's loop a turn after a pin check found the device gone. A notice
/// on the loop must not block the loop.
class SerialPortDelegate {
public:
    virtual ~SerialPortDelegate() = default;

    /// The port opened; comes before any read result of that opening.
    virtual void serialPortWasOpened(SerialPort& port) = 0;
    /// What one read of the port came to; the results of one opening come in read order.
    virtual void serialPortDidRead(SerialPort& port, const ReadResult& result) = 0;
    /// A system call of the port other than a read failed.
    virtual void serialPortDidEncounterError(SerialPort& port, const SerialPortError& error) = 0;
    /// The port's device left the system; the port closes right after this notice.
    virtual void serialPortWasRemovedFromSystem(SerialPort& port) { (void)port; }
    /// The port closed.
    virtual void serialPortWasClosed(SerialPort& port) = 0;
};

} // namespace vantrel
