#include "link/VantrelPello.h"

#include "link/ThreadPriority.h"
#include "platform/Executor.h"
#include "platform/Log.h"
#include "platform/NumberFormat.h"
#include "platform/UserDefaults.h"
#include "serial/PelloSerialPort.h"
#include "serial/PelloSerialPortManager.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <pthread.h>

namespace vantrel {
namespace {

// The priority the dispatch thread asks for on the 0.0 to 1.0 scale.
constexpr double kDispatchPriority = 0.5;
// The longest pause honoured, so that any interval converts to a clock duration.
constexpr double kLongestInterval = 86400.0;

double usableInterval(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) {
        return 0;
    }
    return std::min(seconds, kLongestInterval);
}

std::chrono::steady_clock::duration seconds(double value) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(value));
}

// How long the port lets bytes gather between reads at `interval`.
double readHold(double interval) {
    return std::min(interval, VantrelPello::kLongestReadHold);
}

// The shortest time between the starts of two passes. Passes follow the port's reads, one
// per hold; half a hold of slack lets a pass that came late (a busy main thread) be followed
// by the next read's pass on time instead of dragging every later one behind.
double passSpacing(double interval) {
    return interval - readHold(interval) / 2;
}

} // namespace

VantrelPello& VantrelPello::sharedVantrelPello() {
    // Leaked on purpose: the dispatch thread runs until the process ends and must never meet
    // a destroyed link during exit.
    static VantrelPello* shared = // NOLINT
        new VantrelPello(standardUserDefaults(), PelloSerialPortManager::sharedSerialPortManager());
    return *shared;
}

VantrelPello::VantrelPello(UserDefaults& defaults, PelloSerialPortManager& manager)
    : defaults_(defaults), manager_(manager), decoder_(data_, dataLock_), recording_(decoder_),
      availablePorts_(std::make_shared<const PortList>()) {
    logDebug("VantrelPello: Initialized. Version: " + formatInt(getVersion()));
}

VantrelPello::~VantrelPello() {
    {
        std::lock_guard guard(wakeMutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    {
        std::lock_guard guard(threadMutex_);
        if (dispatchThread_.joinable()) {
            dispatchThread_.join();
        }
    }
    *alive_ = false;
    for (const auto& port : *availablePorts_.load()) {
        if (port->delegate() == this) {
            port->setDelegate(nullptr);
        }
    }
}

bool VantrelPello::isCandidateName(std::string_view name) {
    return std::any_of(kCandidatePrefixes.begin(), kCandidatePrefixes.end(),
                       [name](std::string_view prefix) { return name.starts_with(prefix); });
}

void VantrelPello::startAvailablePorts() {
    std::string remembered;
    const bool defaultSet = defaults_.objectForKey(kDefaultSerialPortKey).has_value();
    if (defaultSet) {
        remembered = defaults_.stringForKey(kDefaultSerialPortKey).value_or("");
        logDebug("default port name:" + remembered);
    }

    // Built and ordered here, then published whole: readers see the old or the new list.
    auto ports = std::make_shared<PortList>();
    std::size_t defaultIndex = 0;
    bool defaultFound = false;
    for (const auto& port : manager_.availablePorts()) {
        if (!isCandidateName(port->name())) {
            continue;
        }
        ports->push_back(port);
        logDebug("---" + port->name());
        if (defaultSet && port->name() == remembered) {
            defaultIndex = ports->size() - 1;
            defaultFound = true;
        }
    }
    if (defaultSet) {
        if (defaultFound && defaultIndex != 0) {
            std::rotate(ports->begin(), ports->begin() + static_cast<std::ptrdiff_t>(defaultIndex),
                        ports->begin() + static_cast<std::ptrdiff_t>(defaultIndex) + 1);
            for (const auto& port : *ports) {
                logDebug("---" + port->name());
            }
        } else if (!defaultFound) {
            defaults_.removeObjectForKey(kDefaultSerialPortKey);
            defaults_.synchronize();
        }
    }
    availablePorts_.store(ports);

    SerialPortError failure; // of the first candidate that would not open
    for (const auto& port : *ports) {
        const bool wasOpen = port->isOpen();
        if (!wasOpen) {
            // Noted before the open, so the port's own opened notice, whenever it runs, finds
            // the opening it belongs to.
            std::lock_guard guard(openingsMutex_);
            ++openings_[port.get()].made;
        }
        applyReadHold(*port);
        const std::error_code error = port->open();
        if (!port->isOpen()) {
            if (!failure.code && error) {
                failure = SerialPortError{error, error.message(), port->path()};
            }
            std::lock_guard guard(openingsMutex_);
            if (--openings_[port.get()].made == 0) {
                openings_.erase(port.get());
            }
            continue;
        }
        port->setDelegate(this);
        setDefaultSerialPort(*port);
        startDispatchThreadIfNeeded();
        if (!wasOpen) {
            // Runs after the port's opened notice (both are on the main queue, in order): if
            // that notice ran before the link was the port's delegate, this one announces.
            mainQueue().post([this, port, alive = std::weak_ptr<bool>(alive_)] {
                if (const auto living = alive.lock(); living && *living) {
                    settleOpening(port);
                }
            });
        }
        wakeDispatch(); // records that waited while no port was open go out now
        return;
    }
    if (const auto receiver = delegate()) {
        receiver->accessoryErrorWithCause(2, failure);
    }
}

bool VantrelPello::checkConnected() const {
    const auto ports = availablePorts_.load();
    return std::any_of(ports->begin(), ports->end(),
                       [](const auto& port) { return port->isOpen(); });
}

bool VantrelPello::disconnect() {
    // The dispatch thread is kept: once started it serves every later connection anyway, and
    // releasing it before its first start (two clients' attempts crossing, one closing the
    // port the other just opened) would leave a link that decodes and never delivers.
    const auto ports = manager_.availablePorts();
    logDebug("PelloSerialPortManager.availablePorts = " +
             formatInt(static_cast<long long>(ports.size())));
    for (const auto& port : ports) {
        logDebug("---" + port->name());
        if (isCandidateName(port->name()) && port->isOpen()) {
            port->close();
            break;
        }
    }
    return checkConnected();
}

void VantrelPello::setDefaultSerialPort(const PelloSerialPort& port) {
    defaults_.setObjectForKey(PlistValue(port.name()), kDefaultSerialPortKey);
    defaults_.synchronize();
    logDebug("reset default port name:" +
             defaults_.stringForKey(kDefaultSerialPortKey).value_or(""));
}

std::vector<std::shared_ptr<PelloSerialPort>> VantrelPello::availablePorts() const {
    return *availablePorts_.load();
}

void VantrelPello::startRecordingWithFlag(const std::string& directory, std::uint8_t flag) {
    recording_.startRecordingWithFlag(directory, flag);
}

void VantrelPello::startRecordingWithFlag(const std::string& directory, std::uint8_t flag,
                                          const std::string& fileName) {
    recording_.startRecordingWithFlag(directory, flag, fileName);
}

void VantrelPello::endRecording() {
    recording_.endRecording();
}

void VantrelPello::stopRecording(const std::string& destination) {
    recording_.stopRecording(destination);
}

void VantrelPello::setDelegate(std::shared_ptr<VantrelPelloDelegate> delegate) {
    delegate_.store(std::move(delegate));
}

void VantrelPello::setDispatchInterval(double seconds) {
    dispatchInterval_.store(seconds);
    for (const auto& port : *availablePorts_.load()) {
        applyReadHold(*port);
    }
    {
        std::lock_guard guard(wakeMutex_);
        intervalChanged_ = true;
    }
    wake_.notify_all();
}

bool VantrelPello::hasStartedDispatchThread() const {
    std::lock_guard guard(threadMutex_);
    return dispatchThread_.joinable();
}

void VantrelPello::serialPortDidReceiveData(PelloSerialPort& port,
                                            const std::vector<std::uint8_t>& data) {
    // The reader may post its first chunk before the opening's own announcement reaches the
    // main queue; the delegate must hear of the opening before any reading of it (clients
    // get the no-contact record first), so the announcement moves ahead of the data.
    bool announceNow = false;
    {
        std::lock_guard guard(openingsMutex_);
        const auto it = openings_.find(&port);
        if (it != openings_.end() && it->second.announced < it->second.made) {
            ++it->second.announced;
            announceNow = true;
        }
    }
    if (announceNow) {
        announceOpening(port);
    }
    recording_.renewIfGone();
    decoder_.parseByte(data);
    if (!port.isOpen()) {
        // The port's last chunk, read before it closed, can reach this queue behind the
        // removal notice that closed it (the manager posts that from its own thread). Waiting
        // for an open port, its readings would reach clients after the link-lost record the
        // loss queues behind this chunk, or after the next opening's no-contact record.
        deliverWaitingRecords();
        return;
    }
    wakeDispatch();
}

void VantrelPello::serialPortWasRemovedFromSystem(PelloSerialPort& /*port*/) {
    logDebug("--serialPortWasRemovedFromSystem");
    deliverWaitingRecords();
    if (const auto receiver = delegate()) {
        receiver->accessoryWasRemovedFromSystem();
    }
}

void VantrelPello::serialPortDidEncounterError(PelloSerialPort& port,
                                               const SerialPortError& error) {
    log(LogLevel::Warning,
        "--serialPortDidEncounterError " + port.description() + " " + error.description);
    if (const auto receiver = delegate()) {
        receiver->accessoryErrorWithCause(0, error);
    }
}

void VantrelPello::serialPortWasOpened(PelloSerialPort& port) {
    {
        std::lock_guard guard(openingsMutex_);
        const auto it = openings_.find(&port);
        if (it != openings_.end() && it->second.announced < it->second.made) {
            ++it->second.announced;
        }
    }
    announceOpening(port);
    wakeDispatch(); // records that waited while the port was closed (sleep and wake) go out
}

void VantrelPello::serialPortWasClosed(PelloSerialPort& port) {
    log("--Serial port " + port.description() + " was closed");
    if (const auto receiver = delegate()) {
        receiver->accessoryDidDisconnect();
    }
}

void VantrelPello::serialPortConnectionInterrupt() {
    log(LogLevel::Warning, "--HeardSet its powed off ,after conected");
    deliverWaitingRecords();
    if (const auto receiver = delegate()) {
        receiver->accessoryError(1);
    }
}

void VantrelPello::settleOpening(const std::shared_ptr<PelloSerialPort>& port) {
    bool announced = false;
    {
        std::lock_guard guard(openingsMutex_);
        const auto it = openings_.find(port.get());
        if (it == openings_.end()) {
            return;
        }
        if (it->second.announced > 0) {
            --it->second.announced;
            announced = true;
        }
        if (--it->second.made == 0) {
            openings_.erase(it);
        }
    }
    if (!announced) {
        announceOpening(*port);
    }
}

void VantrelPello::announceOpening(PelloSerialPort& port) {
    log("--Serial port " + port.description() + " was opened");
    if (const auto receiver = delegate()) {
        receiver->accessoryDidConnect(port.name());
    }
    setCountReceived(0);
}

void VantrelPello::startDispatchThreadIfNeeded() {
    std::lock_guard guard(threadMutex_);
    if (dispatchThread_.joinable()) {
        return;
    }
    const auto error = dispatchThread_.start("dispatch", [this] { fireDataReceived(); });
    if (error && error != dispatchStartError_) {
        log(LogLevel::Error, "Cannot start the dispatch thread: " + error.message() +
                                 "; the readings wait and it is tried again as they arrive");
    }
    dispatchStartError_ = error;
    if (!error) {
        dispatchStarted_.store(true);
    }
}

void VantrelPello::wakeDispatch() {
    if (!dispatchStarted_.load() && checkConnected()) {
        startDispatchThreadIfNeeded(); // it could not be had at the opening
    }
    bool sleeping = false;
    {
        std::lock_guard guard(wakeMutex_);
        recordsWaiting_ = true;
        sleeping = waitingForRecords_;
    }
    // A thread keeping the spacing between passes finds the flag when its pause ends; waking
    // it for every chunk would only cost wake-ups.
    if (sleeping) {
        wake_.notify_one();
    }
}

void VantrelPello::applyReadHold(PelloSerialPort& port) const {
    port.setReadCoalescing(seconds(readHold(usableInterval(dispatchInterval_.load()))));
}

void VantrelPello::fireDataReceived() {
    ::pthread_setname_np(::pthread_self(), "vantrel-link");
    if (const std::error_code error = setCurrentThreadPriority(kDispatchPriority)) {
        log("Could not set the dispatch thread's priority: " + error.message());
    }
    // Records decoded before the thread started (the port opened before it) go out at once.
    bool pending = true;
    auto lastPass = std::chrono::steady_clock::time_point::min();
    for (;;) {
        std::unique_lock guard(wakeMutex_);
        if (!pending) {
            // Nothing to deliver, or no port open: sleep until records are decoded (an opening
            // wakes the thread too, for the records that waited meanwhile).
            waitingForRecords_ = true;
            wake_.wait(guard, [this] { return stopping_ || recordsWaiting_; });
            waitingForRecords_ = false;
        }
        if (stopping_) {
            return;
        }
        intervalChanged_ = false;
        const auto interval = usableInterval(dispatchInterval_.load());
        if (lastPass != std::chrono::steady_clock::time_point::min()) {
            const auto earliest = lastPass + seconds(passSpacing(interval));
            if (wake_.wait_until(guard, earliest,
                                 [this] { return stopping_ || intervalChanged_; })) {
                pending = true; // stopping, or the spacing of a new interval applies
                continue;
            }
        }
        recordsWaiting_ = false;
        guard.unlock();
        lastPass = std::chrono::steady_clock::now();
        dispatchPass();
        guard.lock();
        pending = recordsWaiting_;
    }
}

void VantrelPello::dispatchPass() {
    if (!checkConnected()) {
        return; // records wait in the dictionary for the next open port
    }
    deliverWaitingRecords();
}

void VantrelPello::deliverWaitingRecords() {
    std::shared_ptr<VantrelPelloDelegate> receiver;
    {
        std::lock_guard guard(dataLock_);
        if (data_.empty()) {
            return;
        }
        try {
            const ReadingBatch batch = data_.takeAndEmpty();
            receiver = delegate();
            if (receiver) {
                receiver->dataReceived(batch);
            }
        } catch (const std::exception& e) {
            // The thread serves every later connection; one failed batch must not end it.
            log(std::string("dispatch: batch dropped: ") + e.what());
        }
    }
    if (receiver) {
        receiver->dataReceivedDidEnd();
    }
}

} // namespace vantrel
