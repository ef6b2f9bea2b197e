#pragma once

#include "decoder/PacketDecoder.h"
#include "decoder/ReadingDictionary.h"
#include "link/AtomicShared.h"
#include "link/CsvRecording.h"
#include "platform/EventLoop.h"
#include "serial/SerialPortDelegate.h"

#include <asio/steady_timer.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

class SerialPort;
class SerialPortManager;
class UserDefaults;

/// What went wrong on the headset link, as its delegate hears of it.
struct LinkError {
    /// Which failure it is; the numbers are the ones the log has always shown.
    enum class Kind {
        PortError = 0,    ///< a system call of a port of the link failed (on the main thread
                          ///< when it failed there, else on the link's loop)
        Interrupt = 1,    ///< the headset stopped sending: silence, end of file or a failed read
                          ///< (the link's loop)
        NoPortOpened = 2, ///< a connection attempt opened no port (the attempt's thread)
    };

    Kind kind = Kind::PortError; ///< which failure
    /// PortError: the port's error; NoPortOpened: the failed open of the first candidate that
    /// would not open (an empty code without any candidate); Interrupt: nothing.
    SerialPortError cause;
};

/// Receiver of the headset link's notices. Nothing may be thrown out of these calls.
class HeadsetLinkDelegate {
public:
    virtual ~HeadsetLinkDelegate() = default;

    /// A batch of readings (every raw sample since the last batch in order, the latest blink
    /// and once-a-second record), on the link's loop: must not block, nor wait for the main
    /// thread. The batch stays as it is until dataReceivedDidEnd returns; the link then reuses
    /// it.
    virtual void dataReceived(const ReadingBatch& data) = 0;
    /// After each dataReceived, on the same thread: the place for what must not hold up the
    /// next batch's taking (sending what dataReceived queued).
    virtual void dataReceivedDidEnd() {}
    /// The device of the link's port left the system: where the port's removal notice runs
    /// (the port manager's notice queue, or the port's loop after a failed pin check; in the
    /// programs both are the core loop's thread), after the readings decoded before it went out.
    virtual void headsetPortRemoved() = 0;
    /// A port of the link opened; `portName` is its name (the link's loop), before any
    /// batch of the opening.
    virtual void headsetPortOpened(const std::string& portName) = 0;
    /// A failure of the link; its kind says on which thread it comes (NoPortOpened: before the
    /// attempt returns).
    virtual void linkFailed(const LinkError& error) = 0;
    /// The link's port closed (on the thread that closed it).
    virtual void headsetPortClosed() = 0;
};

/// The headset link: picks the headset's port among the manager's ports, opens it, decodes
/// what it receives on its event loop, hands the readings to its delegate in batches at a
/// fixed interval from a timer on that loop, records them to CSV on request, and remembers
/// the last port that opened. The readings, the decoder and the dispatch timer are touched
/// on the loop alone, so the data path takes no lock; received bytes that reach the link on
/// another thread are posted to the loop.
class HeadsetLink final : public SerialPortDelegate {
public:
    /// What getVersion reports.
    static constexpr std::int32_t kVersion = 20;
    /// Time between two deliveries when the link is created, in seconds.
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
    static HeadsetLink& sharedHeadsetLink();

    /// A link remembering its default port in `defaults`, finding ports in `manager` and
    /// decoding and delivering on `loop`; all three must outlive it, and the loop must run.
    /// The system makes exactly one, through sharedHeadsetLink.
    HeadsetLink(UserDefaults& defaults, SerialPortManager& manager, EventLoop& loop = coreLoop());

    /// The manager the link finds its ports with.
    SerialPortManager& portManager() const { return manager_; }
    /// The loop the link decodes and delivers on.
    EventLoop& loop() const { return loop_; }
    /// Stops the dispatch timer (waiting for the loop to finish what it runs of the link) and
    /// stops being the delegate of its ports. Destroy it off the loop, on the main thread with
    /// its ports closed, so that no notice of theirs is still on its way.
    ~HeadsetLink() override;

    HeadsetLink(const HeadsetLink&) = delete;
    HeadsetLink& operator=(const HeadsetLink&) = delete;

    /// 20.
    std::int32_t getVersion() const { return kVersion; }
    /// Whether `name` begins with a candidate prefix.
    static bool isCandidateName(std::string_view name);

    /// One connection attempt: tries the candidate ports, the remembered one first, and opens
    /// the first that opens; linkFailed of NoPortOpened before it returns when none did.
    void startAvailablePorts();
    /// Whether a port of availablePorts() is open.
    bool checkConnected() const;
    /// Closes the open candidate port, if any; returns checkConnected() afterwards.
    bool disconnect();
    /// Remembers `port`'s name as the default port and writes the defaults out.
    void setDefaultSerialPort(const SerialPort& port);
    /// The candidates of the last attempt in the order they were tried (a whole list).
    std::vector<std::shared_ptr<SerialPort>> availablePorts() const;

    // The recording's file belongs to the loop, where the rows are written: these run there,
    // at once on the loop, else while the caller waits (never from a thread the loop waits
    // for). The rows of every chunk decoded before the call are in the file it ends or renews.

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
    std::shared_ptr<HeadsetLinkDelegate> delegate() const { return delegate_.load(); }
    /// Replaces the receiver of the link's notices; null sends them nowhere.
    void setDelegate(std::shared_ptr<HeadsetLinkDelegate> delegate);
    /// Time between two deliveries, in seconds; 0 delivers as soon as readings are decoded.
    /// The link's port holds its bytes in the kernel for up to one interval (at most
    /// kLongestReadHold) and the delivery follows their decoding, so a reading waits about
    /// one interval, as with a delivery every interval, without a wake-up per packet; with
    /// nothing to deliver the timer is not armed and the link costs no wake-up.
    double dispatchInterval() const { return dispatchInterval_.load(); }
    /// Changes the spacing from the next delivery on (a delivery waiting for the old spacing
    /// is rescheduled); from any thread.
    void setDispatchInterval(double seconds);
    /// Set to 0 whenever a port opens; nothing else uses it.
    std::int32_t CountReceived() const { return countReceived_.load(); }
    /// Stores CountReceived.
    void setCountReceived(std::int32_t count) { countReceived_.store(count); }

    /// The decoder the received bytes go to; use it on the loop only.
    PacketDecoder& decoder() { return decoder_; }

    /// Passes the opening on as headsetPortOpened on the loop.
    void serialPortWasOpened(SerialPort& port) override;
    /// On the port's loop: data goes straight to the decoder when that is the link's loop
    /// (else it is posted there), an opening not yet announced announced first (a recording
    /// whose file was deleted goes on in a new one first; bytes of a port that has closed
    /// meanwhile are handed to the delegate at once, as the readings waiting at a loss are);
    /// silence, end of file and a failed read are an Interrupt on the loop.
    void serialPortDidRead(SerialPort& port, const ReadResult& result) override;
    /// Passes the failure on as a PortError: at once on the loop or the main thread, else
    /// posted to the loop.
    void serialPortDidEncounterError(SerialPort& port, const SerialPortError& error) override;
    /// Passes the removal on as headsetPortRemoved.
    void serialPortWasRemovedFromSystem(SerialPort& port) override;
    /// Passes the closing on as headsetPortClosed, on the closing thread.
    void serialPortWasClosed(SerialPort& port) override;

private:
    /// Notices still owed for the openings of one port that an attempt made.
    struct PendingOpenings {
        int made = 0;      ///< openings whose headsetPortOpened is not settled yet
        int announced = 0; ///< of those, the ones the port's own opened notice announced
    };
    /// The ports' list as published: replaced whole, never changed in place.
    using PortList = std::vector<std::shared_ptr<SerialPort>>;

    /// On the loop: decodes one chunk and delivers or schedules what it gave.
    void decodeOnLoop(std::span<const std::uint8_t> data, bool portClosed);
    /// Whether a port of `ports` is open.
    static bool anyOpen(const PortList& ports);
    /// On the loop: while a port is open and readings wait, delivers them now when the last
    /// delivery is one spacing back, else arms the timer for then (once).
    void scheduleDispatch();
    /// On the loop: a new interval's spacing applies to the delivery that waits.
    void rescheduleDispatch();
    /// On the loop: hands whatever waits to the delegate now.
    void deliverNow();
    /// Hands whatever waits to the delegate now: on the loop at once, from another thread on
    /// the loop while the caller waits. Called when the headset goes, so readings decoded
    /// before a loss reach clients before the news of it, not after the next opening; never
    /// from a thread that may hold the clients' list lock.
    void deliverWaitingRecords();
    /// Asks the loop to deliver what waits (a port opened).
    void wakeDispatch();
    /// Runs `task` on the loop unless the link is ending: at once when called there.
    void onLoop(std::function<void()> task);
    /// Posts `task` to the loop, to run unless the link is ending: behind what the loop has to
    /// do already, also when called there.
    void laterOnLoop(std::function<void()> task);
    /// Announces an opening not yet announced, then decodes one read's bytes of `port` (loop).
    void receiveData(SerialPort& port, const std::vector<std::uint8_t>& data);
    /// The headset stopped sending (loop).
    void connectionInterrupted();
    /// Gives `port` the read hold of the current interval.
    void applyReadHold(SerialPort& port) const;
    /// Settles the headsetPortOpened of an opening made by an attempt (loop).
    void settleOpening(const std::shared_ptr<SerialPort>& port);
    /// Logs the opening and tells the delegate.
    void announceOpening(SerialPort& port);

    UserDefaults& defaults_;     ///< where the default port is remembered
    SerialPortManager& manager_; ///< where ports are found
    EventLoop& loop_;            ///< where decoding and delivery run
    ReadingDictionary data_;     ///< readings waiting for delivery (loop)
    PacketDecoder decoder_;      ///< decodes received bytes into data_ (loop)
    CsvRecording recording_;     ///< the CSV recording of decoded values (changed on the loop)
    ReadingBatch batch_;         ///< reused for every delivery (loop)

    AtomicShared<HeadsetLinkDelegate> delegate_;                         ///< receiver of notices
    AtomicShared<HeadsetLinkDelegate>::Reader batchDelegate_{delegate_}; ///< its reader (loop)
    AtomicShared<const PortList> availablePorts_; ///< candidates of the last attempt
    AtomicShared<const PortList>::Reader loopPorts_{availablePorts_}; ///< its reader on the loop
    std::atomic<double> dispatchInterval_{kDefaultDispatchInterval};  ///< spacing of deliveries
    std::atomic<std::int32_t> countReceived_{0};                      ///< reset at every opening

    std::mutex openingsMutex_;                              ///< guards openings_
    std::map<const SerialPort*, PendingOpenings> openings_; ///< openings awaiting their notice
    /// Whether openings_ has an entry, set under its lock before the open it notes, so a read
    /// of that opening (after the open, on the loop) sees it; false lets a read skip the lock.
    std::atomic<bool> openingsPending_{false};

    /// The dispatch timer (loop; destroyed there). Armed only while readings wait.
    std::unique_ptr<asio::steady_timer> dispatchTimer_;
    bool timerArmed_ = false;           ///< a wait of dispatchTimer_ is pending (loop)
    std::uint64_t timerGeneration_ = 0; ///< tells the pending wait from cancelled ones (loop)
    std::chrono::steady_clock::time_point lastPass_ =
        std::chrono::steady_clock::time_point::min(); ///< start of the last timed delivery (loop)
    /// Lets tasks already posted to the loop see that the link ended; set false on the loop.
    std::shared_ptr<bool> loopAlive_ = std::make_shared<bool>(true);
};

} // namespace vantrel
