#pragma once

#include "decoder/PacketDecoder.h"
#include "decoder/ReadingDictionary.h"
#include "link/AtomicShared.h"
#include "link/CsvRecording.h"
#include "platform/Thread.h"
#include "serial/PelloSerialPortDelegate.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vantrel {

class PelloSerialPort;
class PelloSerialPortManager;
class UserDefaults;

/// Receiver of the headset link's notices. Nothing may be thrown out of these calls.
class VantrelPelloDelegate {
public:
    virtual ~VantrelPelloDelegate() = default;

    /// A batch of records (every raw record since the last batch in order, the latest blink
    /// and full records), on the dispatch thread while it holds the link's data lock: must not
    /// wait for the main thread or for anything that needs that lock.
    virtual void dataReceived(const ReadingBatch& data) = 0;
    /// After each dataReceived, on the same thread, once the data lock is released: the place
    /// for what must not hold up the decoder (sending what dataReceived queued).
    virtual void dataReceivedDidEnd() {}
    /// The device of the link's port left the system (main thread).
    virtual void accessoryWasRemovedFromSystem() = 0;
    /// A port of the link opened; `portName` is its name (main thread).
    virtual void accessoryDidConnect(const std::string& portName) = 0;
    /// 0: a system call of the port failed, 1: the headset stopped sending (both on the main
    /// thread); 2: a connection attempt opened no port (the attempt's thread, before it ends).
    virtual void accessoryError(std::int32_t code) = 0;
    /// accessoryError with what is known of the cause, on the same thread: for 2 the failed
    /// open of the first candidate that would not open (an empty code without any candidate),
    /// for 0 the port's error, for 1 nothing. By default the code alone goes on.
    virtual void accessoryErrorWithCause(std::int32_t code, const SerialPortError& cause) {
        (void)cause;
        accessoryError(code);
    }
    /// The link's port closed (on the thread that closed it).
    virtual void accessoryDidDisconnect() = 0;
};

/// The headset link: picks the headset's port among the manager's ports, opens it, decodes
/// what it receives, hands the records to its delegate from a dispatch thread at a fixed
/// interval, records them to CSV on request, and remembers the last port that opened.
class VantrelPello final : public PelloSerialPortDelegate {
public:
    /// What getVersion reports.
    static constexpr std::int32_t kVersion = 20;
    /// Pause of the dispatch thread after each pass when the link is created, in seconds.
    static constexpr double kDefaultDispatchInterval = 0.02;
    /// The longest a port holds its bytes in the kernel between two reads, in seconds: a
    /// longer interval would fill the line's buffer (4 KiB hold 0.7 s at 57600 baud).
    static constexpr double kLongestReadHold = 0.1;
    /// User-defaults key of the name of the port that opened last.
    static constexpr std::string_view kDefaultSerialPortKey = "defaultSerialPort";
    /// A port is a candidate when its name begins with one of these (case-sensitive).
    static constexpr std::array<std::string_view, 4> kCandidatePrefixes = {"Lumo", "Sorrel",
                                                                           "Quorvel", "Kerrow"};

    /// The process's link, made on first use (thread-safe) on the standard user defaults and
    /// the shared port manager; it lives until the process ends.
    static VantrelPello& sharedVantrelPello();

    /// A link remembering its default port in `defaults` and finding ports in `manager`;
    /// both must outlive it. The system makes exactly one, through sharedVantrelPello.
    VantrelPello(UserDefaults& defaults, PelloSerialPortManager& manager);

    /// The manager the link finds its ports with.
    PelloSerialPortManager& portManager() const { return manager_; }
    /// Ends the dispatch thread and stops being the delegate of its ports. Destroy it on the
    /// main thread with its ports closed, so that no notice of theirs is still on its way.
    ~VantrelPello() override;

    VantrelPello(const VantrelPello&) = delete;
    VantrelPello& operator=(const VantrelPello&) = delete;

    /// 20.
    std::int32_t getVersion() const { return kVersion; }
    /// Whether `name` begins with a candidate prefix.
    static bool isCandidateName(std::string_view name);

    /// One connection attempt: tries the candidate ports, the remembered one first, and opens
    /// the first that opens; accessoryErrorWithCause(2, ...) before it returns when none did.
    void startAvailablePorts();
    /// Whether a port of availablePorts() is open.
    bool checkConnected() const;
    /// Closes the open candidate port, if any; returns checkConnected() afterwards.
    bool disconnect();
    /// Remembers `port`'s name as the default port and writes the defaults out.
    void setDefaultSerialPort(const PelloSerialPort& port);
    /// The candidates of the last attempt in the order they were tried (a whole list).
    std::vector<std::shared_ptr<PelloSerialPort>> availablePorts() const;

    /// Starts (or restarts) the CSV recording into `directory`.
    void startRecordingWithFlag(const std::string& directory, std::uint8_t flag);
    /// Starts (or restarts) it into the file `fileName` of `directory`.
    void startRecordingWithFlag(const std::string& directory, std::uint8_t flag,
                                const std::string& fileName);
    /// Ends the recording and closes its file, which stays where it is.
    void endRecording();
    /// Ends the recording, copying the file to a non-empty `destination`.
    void stopRecording(const std::string& destination);
    /// Whether the CSV recording runs.
    bool isRecording() const { return recording_.isRecording(); }
    /// The recording itself (file path, flag, what goes wrong).
    const CsvRecording& recording() const { return recording_; }

    /// The receiver of the link's notices (may be null).
    std::shared_ptr<VantrelPelloDelegate> delegate() const { return delegate_.load(); }
    /// Replaces the receiver of the link's notices; null sends them nowhere.
    void setDelegate(std::shared_ptr<VantrelPelloDelegate> delegate);
    /// Time between the dispatch thread's passes, in seconds; 0 delivers as soon as records
    /// wait. The link's port holds its bytes in the kernel for up to one interval (at most
    /// kLongestReadHold) and the pass follows their decoding, so a reading waits about one
    /// interval, as with a pass every interval, without a wake-up per packet; with nothing to
    /// deliver the thread sleeps.
    double dispatchInterval() const { return dispatchInterval_.load(); }
    /// Changes the pause from the next pass on (a running pause is cut short).
    void setDispatchInterval(double seconds);
    /// Set to 0 whenever a port opens; nothing else uses it.
    std::int32_t CountReceived() const { return countReceived_.load(); }
    /// Stores CountReceived.
    void setCountReceived(std::int32_t count) { countReceived_.store(count); }
    /// A plain stored value; nothing uses it.
    std::int32_t raw() const { return raw_.load(); }
    /// Stores raw.
    void setRaw(std::int32_t raw) { raw_.store(raw); }
    /// Always false.
    bool readyToSend() const { return false; }
    /// Whether the dispatch thread has been started (it then runs as long as the link).
    bool hasStartedDispatchThread() const;

    /// The decoder the received bytes go to.
    PacketDecoder& decoder() { return decoder_; }

    /// Decodes the bytes at once (a recording whose file was deleted goes on in a new one
    /// first); bytes of a port that has closed meanwhile are handed to the delegate at once
    /// too, as the readings waiting at a loss are.
    void serialPortDidReceiveData(PelloSerialPort& port,
                                  const std::vector<std::uint8_t>& data) override;
    /// The link wants data notices.
    bool takesDataNotices() const override { return true; }
    /// Passes the removal on as accessoryWasRemovedFromSystem.
    void serialPortWasRemovedFromSystem(PelloSerialPort& port) override;
    /// The link wants removal notices.
    bool takesRemovalNotices() const override { return true; }
    /// Passes the failure on as accessoryErrorWithCause(0, error).
    void serialPortDidEncounterError(PelloSerialPort& port, const SerialPortError& error) override;
    /// Passes the opening on as accessoryDidConnect.
    void serialPortWasOpened(PelloSerialPort& port) override;
    /// Passes the closing on as accessoryDidDisconnect.
    void serialPortWasClosed(PelloSerialPort& port) override;
    /// Passes the silence on as accessoryError(1).
    void serialPortConnectionInterrupt() override;

private:
    /// Notices still owed for the openings of one port that an attempt made.
    struct PendingOpenings {
        int made = 0;      ///< openings whose accessoryDidConnect is not settled yet
        int announced = 0; ///< of those, the ones the port's own opened notice announced
    };
    /// The ports' list as published: replaced whole, never changed in place.
    using PortList = std::vector<std::shared_ptr<PelloSerialPort>>;

    /// Body of the dispatch thread.
    void fireDataReceived();
    /// One pass: delivers what waits while a port is open.
    void dispatchPass();
    /// Hands whatever waits to the delegate now. Called on the main thread when the headset
    /// goes, so readings decoded before a loss reach clients before the news of it, not after
    /// the next opening; never from a thread that may hold the clients' list lock.
    void deliverWaitingRecords();
    /// Starts the dispatch thread at the first successful opening; it then runs for the life
    /// of the link. When the system gives no thread that is said once, the readings wait, and
    /// each arrival of bytes asks again.
    void startDispatchThreadIfNeeded();
    /// Tells the dispatch thread that records wait.
    void wakeDispatch();
    /// Gives `port` the read hold of the current interval.
    void applyReadHold(PelloSerialPort& port) const;
    /// Settles the accessoryDidConnect of an opening made by an attempt (main queue).
    void settleOpening(const std::shared_ptr<PelloSerialPort>& port);
    /// Logs the opening and tells the delegate.
    void announceOpening(PelloSerialPort& port);

    UserDefaults& defaults_;          ///< where the default port is remembered
    PelloSerialPortManager& manager_; ///< where ports are found
    /// The data lock: guards data_ and the decoder's locked CSV rows; the dispatch thread
    /// holds it while it takes a batch and calls dataReceived. Not recursive.
    std::mutex dataLock_;
    ReadingDictionary data_; ///< the reading dictionary, under dataLock_
    PacketDecoder decoder_;  ///< decodes received bytes into data_
    CsvRecording recording_; ///< the CSV recording of decoded values

    AtomicShared<VantrelPelloDelegate> delegate_; ///< receiver of notices
    AtomicShared<const PortList> availablePorts_; ///< candidates of the last attempt
    std::atomic<double> dispatchInterval_{kDefaultDispatchInterval}; ///< pause after a pass
    std::atomic<std::int32_t> countReceived_{0};                     ///< reset at every opening
    std::atomic<std::int32_t> raw_{0};                               ///< stored only

    std::mutex openingsMutex_;                                   ///< guards openings_
    std::map<const PelloSerialPort*, PendingOpenings> openings_; ///< openings awaiting their notice

    mutable std::mutex threadMutex_;           ///< guards dispatchThread_ being started
    Thread dispatchThread_;                    ///< runs fireDataReceived from the first opening
    std::error_code dispatchStartError_;       ///< why the thread last did not start (threadMutex_)
    std::atomic<bool> dispatchStarted_{false}; ///< dispatchThread_ runs

    std::mutex wakeMutex_;           ///< guards the four flags below
    std::condition_variable wake_;   ///< signalled by new records, a new interval and the end
    bool recordsWaiting_ = false;    ///< records arrived since the last pass began
    bool waitingForRecords_ = false; ///< the thread sleeps until records arrive
    bool intervalChanged_ = false;   ///< the interval changed during a pause
    bool stopping_ = false;          ///< the link is being destroyed

    std::shared_ptr<bool> alive_ =
        std::make_shared<bool>(true); ///< lets posted tasks see the link ended
};

} // namespace vantrel
