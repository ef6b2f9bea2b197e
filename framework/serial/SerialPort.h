#pragma once

#include "platform/Clock.h"
#include "platform/EventLoop.h"
#include "platform/UniqueFd.h"
#include "serial/SerialDeviceRegistry.h"
#include "serial/SerialPortDelegate.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <termios.h>

namespace vantrel {

/// Where a port that is no device node gets its byte stream and gives it back (a Bluetooth
/// headset's socket, which BlueZ connects): a stream has no line settings, no modem lines and
/// no lock, and is read like a device node otherwise. Both calls run on `loop`.
struct SerialStreamConnector {
    /// The answer of a connect: the connected stream, or why there is none ("name: message").
    using Connected = std::function<void(UniqueFd stream, std::string failure)>;

    EventLoop* loop = nullptr;                    ///< where the calls run; null: coreLoop()
    std::function<void(Connected done)> connect;  ///< asks for the stream; answers once
    std::function<void(UniqueFd stream)> release; ///< ends the stream (given back or unused)
    std::function<void()> answered;               ///< a connect was answered: try again now
};

/// The error an open of a stream port returns while its connect is under way: the opening
/// is made by a later open, once the stream is there.
std::error_code streamConnecting();
/// The error an open of a stream port returns when its connect was refused; openFailure()
/// says why.
std::error_code streamRefused();

/// The framework's handle on one serial device: opens its call-out node exclusively and raw,
/// waits for its bytes on an event loop and hands the delegate what each read came to (data,
/// end of file, a failed read, and the silence of a stream that stopped, which a detector
/// notices), checks the modem-status pins, reports removal and failing system calls, and
/// writes outgoing bytes from the loop. No thread of its own. At most one live object per
/// call-out path. A port may stand for a byte stream that a connector brings instead of a node
/// (a paired Bluetooth headset, setStreamConnector): read and written alike, with no line
/// settings, modem lines or lock.
class SerialPort : public std::enable_shared_from_this<SerialPort> {
    struct Passkey {};

public:
    /// The port of the device whose call-out or dial-in path is `path` in the device
    /// directory; nullptr when no such device exists.
    static std::shared_ptr<SerialPort> serialPortWithPath(std::string_view path);
    /// The same, looking in `directory`.
    static std::shared_ptr<SerialPort> serialPortWithPath(std::string_view path,
                                                          const std::filesystem::path& directory);
    /// The live port of `device`'s call-out path, or a new one with the creation settings
    /// (57600 baud, 8N1, no echo, no flow control, RTS and DTR off).
    static std::shared_ptr<SerialPort> serialPortWithDevice(const SerialDevice& device);
    /// The live port whose path equals `path`, or nullptr.
    static std::shared_ptr<SerialPort> existingPortWithPath(std::string_view path);
    /// Every live port (a snapshot of the registry).
    static std::vector<std::shared_ptr<SerialPort>> allSerialPorts();

    /// Made only through the factories above (the passkey keeps it so).
    SerialPort(Passkey, SerialDevice device);
    /// Leaves the registry.
    ~SerialPort();

    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    /// The receiver of notices (not owned; may be null). It must outlive the port's openings
    /// (after close() no result of the opening reaches it) and a removal that a failed pin
    /// check queued on the loop: clear it and let the loop run what it has queued before
    /// destroying it.
    SerialPortDelegate* delegate() const { return delegate_.load(); }
    /// Sets the receiver of notices; posted notices look it up when they run.
    void setDelegate(SerialPortDelegate* delegate) { delegate_.store(delegate); }

    /// Whether the port is open (fileDescriptor() is not 0).
    bool isOpen() const { return fileDescriptor_.load() != 0; }
    /// The open descriptor, or 0 while closed.
    int fileDescriptor() const { return fileDescriptor_.load(); }
    /// The device's call-out path: the port's identity.
    const std::string& path() const { return path_; }
    /// The device the port was made from.
    const SerialDevice& device() const { return device_; }
    /// The device's TTY name: the port's display name.
    const std::string& name() const { return name_; }
    /// The text form of the port: its name.
    std::string description() const { return name_; }

    /// Bits per second.
    unsigned long baudRate() const { return baudRate_.load(); }
    /// Stores the rate and applies it at once to an open port.
    void setBaudRate(unsigned long baudRate);
    /// Stop bits; above 1 means two.
    std::uint64_t numberOfStopBits() const { return numberOfStopBits_.load(); }
    /// Stores the stop bits and applies them.
    void setNumberOfStopBits(std::uint64_t stopBits);
    /// Whether the line echoes what it receives.
    bool shouldEchoReceivedData() const { return shouldEcho_.load(); }
    /// Stores the echo flag and applies it.
    void setShouldEchoReceivedData(bool echo);
    /// 0 none, 1 odd, 2 even.
    std::uint64_t parity() const { return parity_.load(); }
    /// Stores the parity (above 2 stores none) and applies it.
    void setParity(std::uint64_t parity);
    /// Whether RTS/CTS hardware flow control is on.
    bool usesRTSCTSFlowControl() const { return usesRTSCTS_.load(); }
    /// Changes RTS/CTS flow control; an open port closes and opens again.
    void setUsesRTSCTSFlowControl(bool uses);
    /// Requested state of the RTS output pin.
    bool RTS() const { return rts_.load(); }
    /// Stores RTS and drives the pin of an open port.
    void setRTS(bool rts);
    /// Requested state of the DTR output pin.
    bool DTR() const { return dtr_.load(); }
    /// Stores DTR and drives the pin of an open port.
    void setDTR(bool dtr);
    /// Last polled state of the CTS input pin.
    bool CTS() const { return cts_.load(); }
    /// Stores CTS (the pin check's store).
    void setCTS(bool cts) { cts_.store(cts); }
    /// Last polled state of the DSR input pin.
    bool DSR() const { return dsr_.load(); }
    /// Stores DSR (the pin check's store).
    void setDSR(bool dsr) { dsr_.store(dsr); }
    /// Last polled state of the DCD input pin.
    bool DCD() const { return dcd_.load(); }
    /// Stores DCD (the pin check's store).
    void setDCD(bool dcd) { dcd_.store(dcd); }

    /// Output bytes the device has not accepted yet.
    std::size_t pendingOutputSize() const;

    /// Makes the port's waits run on `clock` from the next open on (tests); the clock must
    /// outlive the port's openings.
    void setClock(Clock& clock) { clock_.store(&clock); }
    /// Makes the port wait, read and write on `loop` from the next open on (tests); by default
    /// the core loop. The loop must run, and outlive the port's openings.
    void setEventLoop(EventLoop& loop) { loop_.store(&loop); }

    /// How long the port lets bytes gather in the kernel after each read before it reads
    /// again; zero (the default) reads every arrival at once. A receiver that takes the bytes
    /// only every so often anyway saves a wake-up and a notice per arrival. A read that fills
    /// the whole buffer is followed by the next at once; silence, end of file and a device
    /// that goes are seen as without a hold. Until the stream has flowed for the silence
    /// detector to watch it (after the opening, and again after any empty wait), every arrival
    /// is read at once. Takes effect from the port's next read.
    void setReadCoalescing(Clock::Duration hold) { readCoalescing_.store(hold); }
    /// The hold set by setReadCoalescing.
    Clock::Duration readCoalescing() const { return readCoalescing_.load(); }
    /// Whether the stream has flowed long enough for a silence now to be noticed as an
    /// interruption (tests wait for it instead of streaming for a guessed time).
    bool watchesForSilence() const { return watchesForSilence_.load(); }

    /// Reads the modem lines of `fd` into `lines`: 0, or the errno of the failure.
    using ModemLinesReader = std::function<int(int fd, int& lines)>;
    /// Replaces the TIOCMGET the port reads its modem lines with, from the next open on
    /// (tests: a pseudo-terminal has no modem lines); an empty one restores the ioctl. It runs
    /// on the port's loop.
    void setModemLinesReader(ModemLinesReader reader);

    /// Makes the port one of a stream that `connector` connects, instead of a device node, from
    /// the next open on: opening it asks for the stream and fails with streamConnecting(); the
    /// connector's `answered` then calls for another open, which opens the stream (without
    /// line settings, modem lines or lock) or fails with streamRefused(). A stream that comes
    /// when the port is no longer opened is released after a while. Closing gives the stream
    /// back through `release`.
    void setStreamConnector(std::shared_ptr<const SerialStreamConnector> connector);
    /// Whether the port is one of a stream (setStreamConnector).
    bool isStream() const;
    /// Why the last connect of a stream was refused, "name: message"; empty when it was not.
    std::string openFailure() const;
    /// Ends the stream of an open stream port as its other end hanging up does: the reads come
    /// to end of file (a disconnection the system asks for).
    void hangUp();

    /// Opens the device and starts waiting for its bytes on the loop, which also checks the
    /// modem-status pins; nothing when open already. Returns why the open failed (EACCES or
    /// EPERM: no access, EBUSY: another program holds the device, ENOTTY: the node is no
    /// serial device, or the failing call's errno), empty when the port is open; the delegate
    /// hears of it too.
    std::error_code open();
    /// Closes the port; true when it is closed afterwards (also when it was not open). Once
    /// it returns, no read result of the opening reaches the delegate any more: from another
    /// thread it waits for the loop to let go of the descriptor, on the loop it does so itself.
    bool close();
    /// Queues `bytes` for the device behind any not yet accepted; the loop writes them as
    /// the device takes them. False on a closed port (nothing is kept). A failed write is the
    /// delegate's error notice; its bytes stay and go out with the next call.
    bool sendData(std::span<const std::uint8_t> bytes);
    /// The same for text.
    bool sendData(std::string_view bytes);
    /// Removal handling: the removal notice, then the close, at once on the calling thread
    /// (where the device list saw the device go: its notice queue, on the loop in the
    /// programs); the port is closed when it returns.
    void cleanupAfterSystemRemoval();

    /// Ports are equal when their paths are.
    bool operator==(const SerialPort& other) const { return path_ == other.path_; }
    /// Hash of the path.
    std::size_t hash() const { return std::hash<std::string>{}(path_); }

private:
    struct Opening;

    /// Applies the settings to the open descriptor; nothing while closed.
    void setPortOptions();
    /// Reports `error` to the delegate on the calling thread.
    void notifyDelegateOfPosixError(int error);
    /// Drives the RTS or DTR pin (`bit`) to `on` on an open port.
    void applyModemBit(int bit, bool on);
    /// Says once, until an opening succeeds, that an opening failed for want of something
    /// the process could not get: `what`.
    void sayWantOfResource(const std::string& what);
    /// open() of a stream port, under the open lock: takes the connected stream, or asks for
    /// one; the stream's descriptor in `fd` when there is one to open.
    std::error_code takeStream(int& fd);
    /// On the connector's loop: the connect's answer.
    void streamAnswered(UniqueFd stream, std::string failure);
    /// Releases a stream that came but was never opened.
    void releaseUnusedStream(std::uint64_t generation);
    /// Gives `stream` back to the connector on its loop.
    void releaseStream(UniqueFd stream);
    /// open() of a device node, under the open lock: the node opened raw and exclusive in
    /// `fd`, or why not.
    std::error_code openNode(int& fd);

    // On the loop, for the opening `o`:
    /// Reads what has arrived and hands on what the read came to; waits when nothing has
    /// (false then).
    bool readArrived(const std::shared_ptr<Opening>& o);
    /// Waits for the descriptor to become readable.
    void awaitBytes(const std::shared_ptr<Opening>& o);
    /// The cycle timer fired: an empty wait, or the end of a wait after end of file or error.
    void cycleEnded(const std::shared_ptr<Opening>& o);
    /// Puts the descriptor into the loop's epoll set unless it is there; the error when the
    /// loop cannot wait for it.
    std::error_code makeWaitable(Opening& o);
    /// Starts a new reader cycle now: its empty wait ends 100 ms from now.
    void beginCycle(Opening& o);
    /// Has the cycle timer fire by the current cycle's end (unless it is due already).
    void armCycleTimer(Opening& o);
    /// Hands `result` to the delegate unless the opening has closed, saying which it was.
    void deliver(Opening& o, const ReadResult& result);
    /// The check of the modem lines, at most once per pin interval.
    void checkPins(Opening& o);
    /// Writes what waits as far as the device takes it, then waits for it to take more.
    void flushOutput(const std::shared_ptr<Opening>& o);

    const SerialDevice device_;                          ///< the device the port was made from
    const std::string path_;                             ///< call-out path
    const std::string name_;                             ///< TTY name
    std::atomic<SerialPortDelegate*> delegate_{nullptr}; ///< receiver of notices

    std::atomic<unsigned long> baudRate_{57600};     ///< bits per second
    std::atomic<std::uint64_t> numberOfStopBits_{1}; ///< 1 or 2
    std::atomic<bool> shouldEcho_{false};            ///< echo received data
    std::atomic<std::uint64_t> parity_{0};           ///< 0 none, 1 odd, 2 even
    std::atomic<bool> usesRTSCTS_{false};            ///< RTS/CTS flow control
    std::atomic<bool> rts_{false};                   ///< requested RTS
    std::atomic<bool> dtr_{false};                   ///< requested DTR
    std::atomic<bool> cts_{false};                   ///< polled CTS
    std::atomic<bool> dsr_{false};                   ///< polled DSR
    std::atomic<bool> dcd_{false};                   ///< polled DCD
    std::atomic<bool> saidNotASerialDevice_{false};  ///< said since the last opening
    std::atomic<bool> saidWantOfResource_{false};    ///< no descriptor for the loop, said since

    std::atomic<int> fileDescriptor_{0};        ///< open descriptor, 0 while closed
    std::atomic<bool> hasModemLines_{true};     ///< TIOCMGET works on this opening
    std::atomic<Clock*> clock_{&steadyClock()}; ///< time base of the waits
    std::atomic<EventLoop*> loop_{nullptr};     ///< where the port waits; null: the core loop
    std::atomic<Clock::Duration> readCoalescing_{Clock::Duration::zero()}; ///< hold after a read
    std::atomic<bool> watchesForSilence_{false}; ///< the opening's detector is armed

    mutable std::mutex writeMutex_;          ///< guards writeBuffer_ and writing_
    std::vector<std::uint8_t> writeBuffer_;  ///< bytes not yet accepted by the device
    bool writing_ = false;                   ///< a flush is queued or waits for the device
    mutable std::recursive_mutex openMutex_; ///< serialises open and close (a delegate may reopen)
    termios originalPortAttributes_{};       ///< the device's attributes before open
    std::shared_ptr<Opening> opening_;       ///< the loop's side of the open port (openMutex_)
    ModemLinesReader modemLinesReader_;      ///< set for tests; guarded by openMutex_

    // A stream port's connection, guarded by openMutex_.
    std::shared_ptr<const SerialStreamConnector> connector_; ///< null: a device node
    bool connecting_ = false;                                ///< a connect is under way
    UniqueFd connectedStream_;           ///< a stream that came and is not opened yet
    std::uint64_t streamGeneration_ = 0; ///< counts the streams that came
    std::string openFailure_;            ///< the refusal the next open reports
    std::string lastRefusal_;            ///< the refusal said last, so a run of them is said once
    std::string refusalShown_;           ///< the refusal openFailure() says
};

} // namespace vantrel
