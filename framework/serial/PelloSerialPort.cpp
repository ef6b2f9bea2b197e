#include "serial/PelloSerialPort.h"

#include "platform/Executor.h"
#include "platform/Log.h"
#include "platform/MainThread.h"
#include "platform/NumberFormat.h"
#include "serial/ConnectionInterruptDetector.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// Upper limit of one reader cycle's wait. It is also the interrupt detector's unit of time: five
// empty waits make about half a second of silence.
constexpr auto kReadWait = 100ms;
// The modem lines are read at most this often, each time the reader wakes anyway.
constexpr auto kPinCheckInterval = 10ms;
constexpr std::size_t kReadSize = 1024;

// Holds the ports weakly, so the list keeps none alive. The raw pointer beside each one serves the
// destructor, by which time the weak reference has expired and can no longer be compared.
struct Registry {
    std::mutex mutex;
    std::vector<std::pair<const PelloSerialPort*, std::weak_ptr<PelloSerialPort>>> ports;
};

Registry& registry() {
    // Leaked on purpose: ports may be released while static destructors run at exit.
    static auto* r = new Registry; // NOLINT
    return *r;
}

// Matches exactly and leaves `speed` alone on failure: 9600 gives B9600, while 31250 is not in the
// table and returns false.
bool speedFor(unsigned long rate, speed_t& speed) {
    static constexpr std::pair<unsigned long, speed_t> kSpeeds[] = {
        {50, B50},           {75, B75},           {110, B110},         {134, B134},
        {150, B150},         {200, B200},         {300, B300},         {600, B600},
        {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
        {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
        {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
        {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
        {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
        {3500000, B3500000}, {4000000, B4000000},
    };
    for (const auto& [value, code] : kSpeeds) {
        if (value == rate) {
            speed = code;
            return true;
        }
    }
    return false;
}

// The device has no modem-status lines (every pseudo-terminal, some adapters).
bool meansNoModemLines(int error) {
    return error == ENOTTY || error == EINVAL;
}

int ioctlModemLines(int fd, int& lines) {
    return ::ioctl(fd, TIOCMGET, &lines) == 0 ? 0 : errno;
}

// The device has left the system.
bool meansDeviceGone(int error) {
    return error == EIO || error == ENXIO || error == ENODEV;
}

} // namespace

std::shared_ptr<PelloSerialPort> PelloSerialPort::serialPortWithPath(std::string_view path) {
    return serialPortWithPath(path, deviceDirectory());
}

std::shared_ptr<PelloSerialPort>
PelloSerialPort::serialPortWithPath(std::string_view path, const std::filesystem::path& directory) {
    auto device = deviceFromBSDPath(path, directory);
    if (!device) {
        return nullptr;
    }
    return serialPortWithDevice(*device);
}

std::shared_ptr<PelloSerialPort> PelloSerialPort::serialPortWithDevice(const SerialDevice& device) {
    if (device.calloutPath.empty()) {
        return nullptr;
    }
    Registry& r = registry();
    // Held over both the search and the insertion, so two threads asking for the same path at once
    // get the same port.
    std::lock_guard guard(r.mutex);
    for (const auto& [raw, weak] : r.ports) {
        if (auto live = weak.lock(); live && live->path() == device.calloutPath) {
            return live;
        }
    }
    auto port = std::make_shared<PelloSerialPort>(Passkey{}, device);
    r.ports.emplace_back(port.get(), port);
    return port;
}

std::shared_ptr<PelloSerialPort> PelloSerialPort::existingPortWithPath(std::string_view path) {
    Registry& r = registry();
    std::lock_guard guard(r.mutex);
    for (const auto& [raw, weak] : r.ports) {
        if (auto live = weak.lock(); live && live->path() == path) {
            return live;
        }
    }
    return nullptr;
}

std::vector<std::shared_ptr<PelloSerialPort>> PelloSerialPort::allSerialPorts() {
    Registry& r = registry();
    std::lock_guard guard(r.mutex);
    std::vector<std::shared_ptr<PelloSerialPort>> ports;
    for (const auto& [raw, weak] : r.ports) {
        if (auto live = weak.lock()) {
            ports.push_back(std::move(live));
        }
    }
    return ports;
}

std::optional<std::string>
PelloSerialPort::stringPropertyOfForIOSerialKey(const SerialDevice& device, std::string_view key) {
    if (key == kCalloutDeviceKey) {
        return device.calloutPath;
    }
    if (key == kDialinDeviceKey) {
        return device.dialinPath;
    }
    if (key == kTTYDeviceKey || key == kTTYBaseNameKey) {
        return device.name;
    }
    if (key == kSerialBSDClientTypeKey) {
        return std::string("IOSerialStream");
    }
    if (key == kTTYSuffixKey) {
        return std::string();
    }
    return std::nullopt;
}

std::optional<std::string> PelloSerialPort::bsdCalloutPathFromDevice(const SerialDevice& device) {
    return stringPropertyOfForIOSerialKey(device, kCalloutDeviceKey);
}

std::optional<std::string> PelloSerialPort::bsdDialinPathFromDevice(const SerialDevice& device) {
    return stringPropertyOfForIOSerialKey(device, kDialinDeviceKey);
}

std::optional<std::string> PelloSerialPort::baseNameFromDevice(const SerialDevice& device) {
    return stringPropertyOfForIOSerialKey(device, kTTYBaseNameKey);
}

std::optional<std::string> PelloSerialPort::serviceTypeFromDevice(const SerialDevice& device) {
    return stringPropertyOfForIOSerialKey(device, kSerialBSDClientTypeKey);
}

std::optional<std::string> PelloSerialPort::modemNameFromDevice(const SerialDevice& device) {
    return stringPropertyOfForIOSerialKey(device, kTTYDeviceKey);
}

std::optional<std::string> PelloSerialPort::suffixFromDevice(const SerialDevice& device) {
    return stringPropertyOfForIOSerialKey(device, kTTYSuffixKey);
}

// path_ and name_ are read from device_, not from the moved-from parameter, so device_ has to be
// declared before them in the class.
PelloSerialPort::PelloSerialPort(Passkey, SerialDevice device)
    : device_(std::move(device)), path_(device_.calloutPath), name_(device_.name) {}

PelloSerialPort::~PelloSerialPort() {
    {
        Registry& r = registry();
        std::lock_guard guard(r.mutex);
        std::erase_if(r.ports, [this](const auto& entry) { return entry.first == this; });
    }
    if (reader_.joinable()) {
        // Only the reader itself can drop the last reference of a port it reads; it is ending.
        if (reader_.isCurrent()) {
            reader_.detach();
        } else {
            reader_.join();
        }
    }
}

void PelloSerialPort::setBaudRate(unsigned long baudRate) {
    // exchange() yields the old value, so the device is touched just for a real change. While the
    // port is closed setPortOptions() returns at once, and open() applies the stored value later.
    if (baudRate_.exchange(baudRate) != baudRate) {
        setPortOptions();
    }
}

void PelloSerialPort::setNumberOfStopBits(std::uint64_t stopBits) {
    if (numberOfStopBits_.exchange(stopBits) != stopBits) {
        setPortOptions();
    }
}

void PelloSerialPort::setShouldEchoReceivedData(bool echo) {
    if (shouldEcho_.exchange(echo) != echo) {
        setPortOptions();
    }
}

void PelloSerialPort::setParity(std::uint64_t parity) {
    // 0 is none, 1 odd and 2 even; a larger value is stored as none, so setParity(7) on a port
    // without parity changes nothing.
    const std::uint64_t stored = parity > 2 ? 0 : parity;
    if (parity_.exchange(stored) != stored) {
        setPortOptions();
    }
}

void PelloSerialPort::setUsesRTSCTSFlowControl(bool uses) {
    changeFlowControl(usesRTSCTS_, uses);
}

void PelloSerialPort::setUsesDTRDSRFlowControl(bool uses) {
    changeFlowControl(usesDTRDSR_, uses);
}

void PelloSerialPort::setUsesDCDOutputFlowControl(bool uses) {
    changeFlowControl(usesDCD_, uses);
}

// Switches flow control by closing and reopening an open port, so the delegate gets a closed and
// an opened notice. openMutex_ is held over the whole switch and locked again inside close() and
// open(), so it must be a mutex that one thread can lock repeatedly.
void PelloSerialPort::changeFlowControl(std::atomic<bool>& flag, bool uses) {
    std::lock_guard guard(openMutex_);
    if (flag.load() == uses) {
        return;
    }
    const bool wasOpen = isOpen();
    close();
    flag.store(uses);
    setPortOptions();
    if (wasOpen) {
        open();
    }
}

void PelloSerialPort::setRTS(bool rts) {
    if (rts_.exchange(rts) != rts) {
        applyModemBit(TIOCM_RTS, rts);
    }
}

void PelloSerialPort::setDTR(bool dtr) {
    if (dtr_.exchange(dtr) != dtr) {
        applyModemBit(TIOCM_DTR, dtr);
    }
}

void PelloSerialPort::applyModemBit(int bit, bool on) {
    const int fd = fileDescriptor_.load();
    if (fd == 0 || !hasModemLines_.load()) {
        return;
    }
    int lines = 0;
    ::ioctl(fd, TIOCMGET, &lines);
    lines = on ? (lines | bit) : (lines & ~bit);
    if (::ioctl(fd, TIOCMSET, &lines) != 0) {
        const int error = errno;
        if (meansNoModemLines(error)) {
            // From here on applyModemBit() returns early; open() sets the flag again for the next
            // opening.
            hasModemLines_.store(false);
            return;
        }
        notifyDelegateOfPosixError(error);
    }
}

std::size_t PelloSerialPort::pendingOutputSize() const {
    std::lock_guard guard(writeMutex_);
    return writeBuffer_.size();
}

void PelloSerialPort::setPortOptions() {
    const int fd = fileDescriptor_.load();
    if (fd < 1) {
        return;
    }
    termios options{};
    ::tcgetattr(fd, &options);
    ::cfmakeraw(&options);
    // A blocking read returns as soon as one byte is there. VTIME counts tenths of a second
    // between bytes and does not limit the wait for the first.
    options.c_cc[VMIN] = 1;
    options.c_cc[VTIME] = 2;
    options.c_cflag |= CS8;
    switch (parity_.load()) {
    case 2:
        options.c_cflag |= PARENB;
        options.c_cflag &= ~PARODD;
        break;
    case 1:
        options.c_cflag |= PARENB | PARODD;
        break;
    default:
        options.c_cflag &= ~PARENB;
        break;
    }
    if (numberOfStopBits_.load() > 1) {
        options.c_cflag |= CSTOPB;
    } else {
        options.c_cflag &= ~CSTOPB;
    }
    if (shouldEcho_.load()) {
        options.c_lflag |= ECHO;
    } else {
        options.c_lflag &= ~ECHO;
    }
    if (usesRTSCTS_.load()) {
        options.c_cflag |= CRTSCTS;
    } else {
        options.c_cflag &= ~CRTSCTS;
    }
    if ((usesDTRDSR_.load() || usesDCD_.load()) && !saidUnappliedFlowControl_.exchange(true)) {
        log("DTR/DSR and DCD flow control on " + name_ +
            " are stored but not applied: Linux has no such line setting");
    }
    // CREAD turns the receiver on, HUPCL drops the modem lines at the last close, and CLOCAL
    // ignores the carrier line, so a device without a carrier signal still works.
    options.c_cflag |= CREAD | HUPCL | CLOCAL;
    options.c_lflag &= ~(ICANON | ISIG);
    speed_t speed = B0;
    int result = -1;
    // A rate missing from the table skips tcsetattr() altogether: with 31250 the result stays -1,
    // the warning is logged and the device keeps its previous parity, stop bits and speed.
    if (speedFor(baudRate_.load(), speed) && ::cfsetspeed(&options, speed) == 0) {
        result = ::tcsetattr(fd, TCSANOW, &options);
    }
    if (result != 0) {
        log(LogLevel::Warning,
            "Unable to set options on " + description() + ": " + formatInt(result));
    }
}

std::error_code PelloSerialPort::open() {
    std::lock_guard guard(openMutex_);
    if (isOpen()) {
        return {};
    }
    stopReader();
    int fd = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd <= 0) {
        int error = errno;
        if (fd == 0) {
            // 0 stands for "closed" here; a descriptor 0 cannot be kept as an open port.
            ::close(fd);
            error = EBADF;
        }
        // Each retry fails alike; whoever reports the attempt's failure says why, once.
        logDebug("Cannot open " + path_ + ": " + std::system_category().message(error));
        notifyDelegateOfPosixError(error);
        return std::error_code(error, std::system_category());
    }
    UniqueFd owned(fd);
    // A node that opens but takes no line settings (a link turned to /dev/null, a file) is
    // no serial device: a failed attempt like any other, said once, not an opening that ends
    // at once and is made again.
    termios current{};
    if (::tcgetattr(fd, &current) != 0 || ::tcsetattr(fd, TCSANOW, &current) != 0) {
        const int error = errno;
        if (!saidNotASerialDevice_.exchange(true)) {
            logDebug("Cannot open " + path_ + ": no serial device (" +
                     std::system_category().message(error) + ")");
        }
        notifyDelegateOfPosixError(error);
        // ENOTTY is what a node that takes no line settings answers, whatever failed here.
        return std::error_code(ENOTTY, std::system_category());
    }
    saidNotASerialDevice_.store(false);
    // Exclusive: flock keeps other cooperating programs out, TIOCEXCL every other opener.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno == EWOULDBLOCK ? EBUSY : errno;
        logDebug("Cannot open " + path_ + ": the device is in use by another program");
        notifyDelegateOfPosixError(error);
        return std::error_code(error, std::system_category());
    }
    ::ioctl(fd, TIOCEXCL);
    ::fcntl(fd, F_SETFL, 0);
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) {
        const int error = errno;
        notifyDelegateOfPosixError(error);
        ::ioctl(fd, TIOCNXCL);
        return std::error_code(error, std::system_category());
    }
    Clock& clock = *clock_.load();
    const std::uint64_t generation = generation_.fetch_add(1) + 1;
    fileDescriptor_.store(owned.release());
    ::tcgetattr(fd, &originalPortAttributes_);
    setPortOptions();

    const ModemLinesReader readLines =
        modemLinesReader_ ? modemLinesReader_ : ModemLinesReader(ioctlModemLines);
    int lines = 0;
    hasModemLines_.store(true);
    if (const int error = readLines(fd, lines); error != 0) {
        lines = 0;
        if (meansNoModemLines(error)) {
            hasModemLines_.store(false);
        } else {
            notifyDelegateOfPosixError(error);
        }
    }
    const bool requestedRTS = rts_.load();
    const bool requestedDTR = dtr_.load();
    setRTS((lines & TIOCM_RTS) != 0);
    setDTR((lines & TIOCM_DTR) != 0);
    setRTS(requestedRTS);
    setDTR(requestedDTR);

    // The pins are checked by the reader each time it wakes: a timer of their own would wake
    // the process a hundred times a second for lines that hardly ever change.
    PinCheck pins;
    pins.read = readLines;
    pins.active = hasModemLines_.load();
    // What the flags hold, so the first check stores whatever differs.
    pins.lines = (CTS() ? TIOCM_CTS : 0) | (DSR() ? TIOCM_DSR : 0) | (DCD() ? TIOCM_CD : 0);
    readerWake_ = std::move(wake);
    // The reader waits for the opened notice to be posted, so that its first chunk follows it;
    // started first, because an opening without a reader is a failed attempt, not an opening.
    auto self = shared_from_this();
    auto go = std::make_shared<std::atomic<bool>>(false);
    const auto error = reader_.start("reader", [self, fd, generation, wakeFd = readerWake_.get(),
                                                &clock, pins = std::move(pins), go] {
        go->wait(false);
        self->readerLoop(fd, generation, wakeFd, clock, pins);
    });
    if (error) {
        sayWantOfResource("no thread to read it (" + error.message() + ")");
        fileDescriptor_.store(0);
        readerWake_.reset();
        ::tcsetattr(fd, TCSANOW, &originalPortAttributes_);
        ::ioctl(fd, TIOCNXCL);
        ::close(fd);
        notifyDelegateOfPosixError(error.value());
        return error;
    }
    saidWantOfResource_.store(false);
    mainQueue().post([self] {
        if (auto* delegate = self->delegate()) {
            delegate->serialPortWasOpened(*self);
        }
    });
    go->store(true);
    go->notify_one();
    return {};
}

void PelloSerialPort::sayWantOfResource(const std::string& what) {
    if (!saidWantOfResource_.exchange(true)) {
        log(LogLevel::Error,
            "Cannot open " + path_ + ": " + what + "; tried again with the next attempt");
    }
}

void PelloSerialPort::setModemLinesReader(ModemLinesReader reader) {
    std::lock_guard guard(openMutex_);
    modemLinesReader_ = std::move(reader);
}

// Both conditions are needed: the descriptor turns 0 at close, and the number differs once the
// port has been opened again, even if the system reused the same descriptor.
bool PelloSerialPort::isOpening(std::uint64_t generation) const {
    return fileDescriptor_.load() != 0 && generation_.load() == generation;
}

void PelloSerialPort::stopReader() {
    if (readerWake_) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(readerWake_.get(), &one, sizeof one);
    }
    if (reader_.joinable() && !reader_.isCurrent()) {
        reader_.join();
    }
    readerWake_.reset();
}

// Closes in a fixed order: unsent output is dropped, the original settings are restored after the
// kernel's output has drained, the reader is stopped, and then the descriptor goes. A port already
// closed returns true without another notice. The closed notice comes on the calling thread, not
// through the main queue.
bool PelloSerialPort::close() {
    std::unique_lock guard(openMutex_);
    const int fd = fileDescriptor_.load();
    if (fd == 0) {
        return true;
    }
    {
        std::lock_guard writeGuard(writeMutex_);
        writeBuffer_.clear();
    }
    termios attributes{};
    if (::tcgetattr(fd, &attributes) == 0) {
        // Without flow control the drain below cannot be held up by a peer that stopped us.
        attributes.c_cflag &= ~CRTSCTS;
        ::tcsetattr(fd, TCSANOW, &attributes);
    }
    ::tcsetattr(fd, TCSADRAIN, &originalPortAttributes_);
    // Comes before stopReader() because the reader leaves its loop on seeing this 0; the wake-up
    // just cuts its wait short.
    fileDescriptor_.store(0);
    // The reader must be done with the descriptor before its number can be handed out again.
    stopReader();
    ::ioctl(fd, TIOCNXCL);
    const int result = ::close(fd);
    const int error = errno;
    guard.unlock();
    if (result != 0) {
        // Linux releases the descriptor even when close reports an error, so the port is
        // closed whatever the result: report the error, then close as usual.
        notifyDelegateOfPosixError(error);
    }
    logDebug("delegate ");
    if (auto* delegate = this->delegate()) {
        delegate->serialPortWasClosed(*this);
    }
    return true;
}

bool PelloSerialPort::sendData(std::string_view bytes) {
    return sendData(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Appends to what earlier calls left over and makes one write attempt. If 10 bytes are buffered
// and the device takes 6, the other 4 stay at the front for the next call and pendingOutputSize()
// reports 4, so true does not mean that the whole buffer went out. After a failed write the bytes
// stay buffered too. An empty span just retries the rest.
bool PelloSerialPort::sendData(std::span<const std::uint8_t> bytes) {
    std::lock_guard guard(writeMutex_);
    const int fd = fileDescriptor_.load();
    if (fd == 0) {
        return false;
    }
    writeBuffer_.insert(writeBuffer_.end(), bytes.begin(), bytes.end());
    if (!writeBuffer_.empty()) {
        const ssize_t written = ::write(fd, writeBuffer_.data(), writeBuffer_.size());
        if (written < 0) {
            notifyDelegateOfPosixError(errno);
            return false;
        }
        writeBuffer_.erase(writeBuffer_.begin(), writeBuffer_.begin() + written);
    }
    return true;
}

// With a delegate that takes removal notices, the notice and the close run in that order on the
// main queue; otherwise the port closes at once on the calling thread, which can be the reader.
void PelloSerialPort::cleanupAfterSystemRemoval() {
    auto* delegate = this->delegate();
    if (delegate != nullptr && delegate->takesRemovalNotices()) {
        mainQueue().post([self = shared_from_this()] {
            if (auto* d = self->delegate(); d != nullptr && d->takesRemovalNotices()) {
                d->serialPortWasRemovedFromSystem(*self);
            }
            self->close();
        });
        return;
    }
    close();
}

void PelloSerialPort::cleanup() {
    log("Cleanup is deprecated and was never intended to be called publicly. You should update "
        "your code to avoid calling this method.");
    cleanupAfterSystemRemoval();
}

// The first test saves posting a task nobody wants, the second covers a delegate changed
// meanwhile. The task owns its vector, so the bytes outlive the reader's reuse of its buffer.
void PelloSerialPort::receiveData(std::vector<std::uint8_t> data) {
    auto* delegate = this->delegate();
    if (delegate == nullptr || !delegate->takesDataNotices()) {
        return;
    }
    mainQueue().post([self = shared_from_this(), data = std::move(data)] {
        if (auto* d = self->delegate(); d != nullptr && d->takesDataNotices()) {
            d->serialPortDidReceiveData(*self, data);
        }
    });
}

void PelloSerialPort::notifyDelegateOfPosixError(int error) {
    notifyDelegateOfPosixErrorWaitingUntilDone(error, false);
}

void PelloSerialPort::notifyDelegateOfPosixErrorWaitingUntilDone(int error, bool wait) {
    SerialPortError report{std::error_code(error, std::system_category()),
                           std::system_category().message(error), path_};
    auto deliver = [self = shared_from_this(), report = std::move(report)] {
        if (auto* d = self->delegate()) {
            d->serialPortDidEncounterError(*self, report);
        }
    };
    // On the main thread the report is delivered directly: waiting there for a main queue task
    // would block the thread that has to run it.
    if (isMainThread()) {
        deliver();
    } else if (wait) {
        runOnMainQueueAndWait(deliver);
    } else {
        mainQueue().post(std::move(deliver));
    }
}

void PelloSerialPort::postConnectionInterrupt() {
    mainQueue().post([self = shared_from_this()] {
        if (auto* d = self->delegate()) {
            d->serialPortConnectionInterrupt();
        }
    });
}

void PelloSerialPort::readerLoop(int fd, std::uint64_t generation, int wakeFd, Clock& clock,
                                 PinCheck pins) {
    ::pthread_setname_np(::pthread_self(), "vantrel-reader");
    ConnectionInterruptDetector detector;
    watchesForSilence_.store(false);
    std::array<std::uint8_t, kReadSize> buffer{};
    // After a read the bytes of one hold gather in the kernel; each cycle, hold included,
    // still waits at most kReadWait, so the detector keeps its time base.
    constexpr auto kNoHold = Clock::TimePoint::min();
    auto holdUntil = kNoHold;
    while (isOpening(generation)) {
        const auto cycleStart = clock.now();
        if (holdUntil != kNoHold) {
            // Only a hang-up or a close ends the hold early (no events asked for but those).
            pollfd hold[2] = {{fd, 0, 0}, {wakeFd, POLLIN, 0}};
            const auto left = holdUntil - cycleStart;
            holdUntil = kNoHold;
            if (left > Clock::Duration::zero()) {
                clock.poll(hold, 2, std::min<Clock::Duration>(left, kReadWait));
            }
            if (!isOpening(generation)) {
                return;
            }
        }
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        const auto waitLeft =
            std::max(cycleStart + kReadWait - clock.now(), Clock::Duration::zero());
        const int waited = clock.poll(fds, 2, waitLeft);
        if (!isOpening(generation)) {
            return;
        }
        if (waited < 0) {
            notifyDelegateOfPosixError(errno);
            continue;
        }
        if (pins.active) {
            checkPins(fd, pins, clock.now());
            if (!isOpening(generation)) {
                return; // the device went and nobody takes its removal notice: closed here
            }
        }
        const bool ready = (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
        if (detector.cycle(ready)) {
            postConnectionInterrupt();
        }
        watchesForSilence_.store(detector.isArmed());
        if (!ready) {
            continue;
        }
        const ssize_t count = ::read(fd, buffer.data(), buffer.size());
        if (count > 0) {
            receiveData(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + count));
            // Only a steady stream is held: the detector counts reads, and twenty holds would
            // leave a stream that just began or came back after a gap unwatched for 0.4 s, so a
            // headset switched off in that time would never be reported. Read at once, the
            // twenty come within some 40 ms.
            const auto hold = readCoalescing_.load();
            if (hold > Clock::Duration::zero() && static_cast<std::size_t>(count) < kReadSize &&
                detector.isArmed()) {
                holdUntil = clock.now() + hold;
            }
            continue;
        }
        // End of file, or a device that is gone (EIO): one notice per cycle. The descriptor
        // stays ready, so wait out the rest of the cycle instead of spinning on it.
        postConnectionInterrupt();
        pollfd wake{wakeFd, POLLIN, 0};
        const auto left = cycleStart + kReadWait - clock.now();
        if (left > Clock::Duration::zero()) {
            clock.poll(&wake, 1, left);
        }
    }
}

void PelloSerialPort::checkPins(int fd, PinCheck& pins, Clock::TimePoint now) {
    // TimePoint::min() marks that no check has been made yet. It is tested first because
    // subtracting it from the present time could overflow.
    if (pins.last != Clock::TimePoint::min() && now - pins.last < kPinCheckInterval) {
        return;
    }
    pins.last = now;
    int lines = 0;
    const int error = pins.read(fd, lines);
    if (error != 0) {
        if (meansNoModemLines(error)) {
            hasModemLines_.store(false);
            pins.active = false;
            return;
        }
        // Posted, not waited for: the closing thread may be waiting for this reader, and the
        // main queue's order still delivers the error before the removal and the close.
        notifyDelegateOfPosixError(error);
        if (meansDeviceGone(error)) {
            // Stops the checks, so that one removal is not handled again in later cycles while the
            // posted close is pending.
            pins.active = false;
            cleanupAfterSystemRemoval();
        }
        return;
    }
    // Leaves the bits that differ from the last check: if CTS and DSR were on and DSR drops, just
    // the DSR bit remains. RTS and DTR, which the port drives itself, are masked out.
    const int changed = (lines ^ pins.lines) & (TIOCM_CTS | TIOCM_DSR | TIOCM_CD);
    pins.lines = lines;
    if (changed == 0) {
        return;
    }
    // Stored on the main thread, where the change and anyone watching it belong.
    mainQueue().post([self = shared_from_this(), lines, changed] {
        if ((changed & TIOCM_CTS) != 0) {
            self->setCTS((lines & TIOCM_CTS) != 0);
        }
        if ((changed & TIOCM_DSR) != 0) {
            self->setDSR((lines & TIOCM_DSR) != 0);
        }
        if ((changed & TIOCM_CD) != 0) {
            self->setDCD((lines & TIOCM_CD) != 0);
        }
    });
}

} // namespace vantrel
