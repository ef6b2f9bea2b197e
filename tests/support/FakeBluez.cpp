/*
 * Serves a small org.bluez on a bus from one thread, so a test can script devices and watch how a
 * program registers profiles and connects. A test call becomes a task that serve() runs between
 * bus messages, and the caller waits for it. A ConnectProfile goes on as NewConnection to the
 * registered profile, and the answer to that either starts a Player on the far end of the socket
 * pair or becomes an error. The bus handle, devices and pending connections belong to the serving
 * thread once it runs; tasks, profiles and counters are shared under the mutex.
 */
#include "support/FakeBluez.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vantrel::test {
namespace {

constexpr const char* kBluez = "org.bluez";
constexpr const char* kAdapterPath = "/org/bluez/hci0";
constexpr const char* kDevice = "org.bluez.Device1";

// sd-bus returns errors as negative errno values, hence the sign change: r = -2 gives the text for
// ENOENT.
std::string busError(const char* what, int r) {
    return std::string(what) + ": " + std::strerror(-r);
}

// An eventfd takes writes of exactly eight bytes and adds the value to its counter, which makes it
// readable for a thread in poll().
void wakeUp(int fd) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(fd, &one, sizeof one);
}

} // namespace

// Writes the bytes at the rate from a thread of its own, then keeps the end open until
// stopped.
struct FakeBluez::Player {
    Player(UniqueFd end, std::vector<std::uint8_t> bytes, double bytesPerSecond)
        : far(std::move(end)), stopEvent(::eventfd(0, EFD_CLOEXEC)) {
        // Started in the body, when both descriptors are ready, because play() uses them at once.
        thread = std::thread(
            [this, bytes = std::move(bytes), bytesPerSecond] { play(bytes, bytesPerSecond); });
    }
    ~Player() {
        // Nobody reads this event, so it stays signalled and ends whichever of the two waits in
        // play() the thread is in or reaches next.
        wakeUp(stopEvent.get());
        // Joining first means play() no longer uses `far` when it is shut down; the shutdown then
        // gives the program its end of stream.
        thread.join();
        ::shutdown(far.get(), SHUT_RDWR);
    }
    // The thread works through `this`, so a player must stay where it was built; an entry
    // therefore holds its players by unique_ptr.
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    // Paces by the total due since the start rather than by a pause per byte, so late wake-ups are
    // caught up and do not add up. An empty stream skips the loop and only holds the connection
    // open.
    void play(const std::vector<std::uint8_t>& bytes, double bytesPerSecond) {
        const auto start = std::chrono::steady_clock::now();
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            // What the line has carried by now, written as it is due.
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // The extra one sends the first byte at once, and the minimum stops at the end of the
            // data. At 5760 bytes per second, 10 ms gives 57 + 1 = 58 bytes due, and 0.5 s gives
            // 2881.
            const auto due =
                std::min(bytes.size(), static_cast<std::size_t>(seconds * bytesPerSecond) + 1);
            // MSG_DONTWAIT keeps a full socket from blocking the thread where the stop event could
            // not reach it; MSG_NOSIGNAL turns a closed reader into an error instead of SIGPIPE. A
            // short send is fine, as the rest stays due.
            if (due > sent) {
                const auto n =
                    ::send(far.get(), bytes.data() + sent, due - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) {
                    sent += static_cast<std::size_t>(n);
                    continue;
                }
                if (n < 0 && errno != EAGAIN && errno != EINTR) {
                    return; // the reader closed its end
                }
            }
            // Asks for POLLOUT only when bytes are due but the socket was full; otherwise the
            // socket would be writable all the time and the loop would spin. The 10 ms limit is
            // the pace at which new bytes fall due.
            pollfd fds[2] = {{stopEvent.get(), POLLIN, 0},
                             {far.get(), static_cast<short>(due > sent ? POLLOUT : 0), 0}};
            if (::poll(fds, 2, 10) > 0 && fds[0].revents != 0) {
                return;
            }
        }
        // All bytes are out, but returning to the owner is left to the stop event: the line stays
        // silent and open, and only a signal interruption repeats the wait.
        pollfd stop{stopEvent.get(), POLLIN, 0};
        while (::poll(&stop, 1, -1) < 0 && errno == EINTR) {
        }
    }

    UniqueFd far;
    UniqueFd stopEvent;
    std::thread thread;
};

// What the serving thread keeps for one device. Its address is the userdata of the exported object
// and is held by pending connections, so it lives behind a unique_ptr and must not move while
// either exists.
struct FakeBluez::Entry {
    FakeBluez* fake = nullptr;
    Device device;
    std::string path;
    sd_bus_slot* slot = nullptr; ///< the exported Device1
    // An empty name means that connecting is allowed.
    std::string refuseName;
    std::string refuseMessage;
    // Copied into each Player when it starts, so a later change reaches new connections only.
    std::vector<std::uint8_t> stream;
    double bytesPerSecond = kLineBytesPerSecond;
    // One for each accepted connection; clearing the list joins their threads and ends the
    // streams.
    std::vector<std::unique_ptr<Player>> players;
};

// A ConnectProfile waiting for the profile's answer to NewConnection.
struct FakeBluez::Connecting {
    FakeBluez* fake = nullptr;
    Entry* entry = nullptr;
    sd_bus_message* call = nullptr; ///< the ConnectProfile to answer
    // The device's end, kept here until the profile accepts and then moved into a Player.
    UniqueFd far;
    sd_bus_slot* slot = nullptr; ///< the NewConnection call
    ~Connecting() {
        // Releasing the slot also cancels a reply still awaited, so sd-bus cannot call back with a
        // pointer to this destroyed record. A null slot, from a call that was never sent, is
        // accepted.
        sd_bus_slot_unref(slot);
        sd_bus_message_unref(call);
    }
};

// Connects on the caller's thread, before the serving thread exists, so a failure can be thrown
// from here and no lock is needed yet.
FakeBluez::FakeBluez(std::string address)
    : address_(std::move(address)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    connectBus();
    if (!failure_.empty()) {
        // The destructor does not run for a constructor that throws, so the half-built connection
        // is released by hand.
        dropBus();
        throw std::runtime_error("the BlueZ stand-in cannot serve: " + failure_);
    }
    thread_ = std::thread([this] { serve(); });
}

// The flag is set before the wake-up, so the woken loop sees it. The bus is dropped only after the
// join, when no other thread can be using it.
FakeBluez::~FakeBluez() {
    stop_.store(true);
    wakeUp(wake_.get());
    thread_.join();
    dropBus();
}

// For example, "00:11:22:33:44:55" becomes "/org/bluez/hci0/dev_00_11_22_33_44_55".
std::string FakeBluez::pathOf(const std::string& address) {
    std::string path = std::string(kAdapterPath) + "/dev_" + address;
    std::replace(path.begin(), path.end(), ':', '_');
    return path;
}

// Must not be called from a task or a bus callback: those run on the serving thread with the mutex
// held, so it would wait for itself.
void FakeBluez::run(std::function<void()> task) {
    std::future<void> done;
    {
        std::lock_guard guard(mutex_);
        tasks_.emplace_back(std::move(task), std::promise<void>());
        // Taken under the lock, before the serving thread can move the promise out of the queue.
        done = tasks_.back().second.get_future();
    }
    // Comes after the task is queued, so a wake-up always finds it. The lock is released by now,
    // since the serving thread needs it to run the task.
    wakeUp(wake_.get());
    done.get();
}

// Holds the mutex while it dispatches messages and runs tasks, and gives it up only to sleep.
// Callbacks can therefore change the shared state directly, and must not lock the mutex again.
void FakeBluez::serve() {
    while (!stop_.load()) {
        std::unique_lock guard(mutex_);
        while (bus_ != nullptr && sd_bus_process(bus_, nullptr) > 0) {
        }
        while (!tasks_.empty()) {
            // Moved out before the pop, as the task and its promise have to outlive their place in
            // the queue.
            auto [task, done] = std::move(tasks_.front());
            tasks_.pop_front();
            task();
            // Checked anew after each task, because restart() replaces the bus from inside one.
            if (bus_ != nullptr) {
                sd_bus_flush(bus_); // what the task said is on the bus before the test goes on
            }
            done.set_value();
        }
        // Tasks may have left messages already read into sd-bus's own queue, which poll() on the
        // socket would not report. Going round again handles them before sleeping.
        if (bus_ != nullptr && sd_bus_process(bus_, nullptr) > 0) {
            continue;
        }
        pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {-1, 0, 0}};
        int timeoutMs = -1;
        if (bus_ != nullptr) {
            fds[1] = {sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0};
            std::uint64_t until = 0;
            // sd-bus gives an absolute time in microseconds on the monotonic clock, with
            // UINT64_MAX for no deadline, while poll() wants milliseconds from now.
            if (sd_bus_get_timeout(bus_, &until) >= 0 && until != UINT64_MAX) {
                timespec now{};
                ::clock_gettime(CLOCK_MONOTONIC, &now);
                const auto nowUs = static_cast<std::uint64_t>(now.tv_sec) * 1000000 +
                                   static_cast<std::uint64_t>(now.tv_nsec) / 1000;
                // Rounds up so that poll() does not return just before the deadline and spin: 1500
                // µs left gives (1500 + 999) / 1000 = 2 ms. A deadline already past gives 0.
                timeoutMs = until <= nowUs ? 0 : static_cast<int>((until - nowUs + 999) / 1000);
            }
        }
        // From here until the next round the test thread can queue tasks and read the counters.
        guard.unlock();
        ::poll(fds, 2, timeoutMs);
        // Resets the eventfd, which would otherwise end every later poll() at once. The descriptor
        // is non-blocking because the wake-up may have come from the bus, with nothing to read
        // here.
        std::uint64_t count = 0;
        [[maybe_unused]] auto got = ::read(wake_.get(), &count, sizeof count);
    }
}

// Runs in the constructor or inside the task of restart(). It reports trouble through failure_,
// which both read afterwards and turn into an exception on the test's thread.
void FakeBluez::connectBus() {
    // Static because sd-bus keeps a pointer to the table for as long as the object is exported.
    static const sd_bus_vtable kManagerVtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("RegisterProfile", "osa{sv}", "", &FakeBluez::onRegisterProfile,
                      SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("UnregisterProfile", "o", "", &FakeBluez::onUnregisterProfile,
                      SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END};
    static const sd_bus_vtable kAdapterVtable[] = {SD_BUS_VTABLE_START(0),
                                                   SD_BUS_PROPERTY("Address", "s",
                                                                   &FakeBluez::adapterProperty, 0,
                                                                   SD_BUS_VTABLE_PROPERTY_CONST),
                                                   SD_BUS_VTABLE_END};
    int r = sd_bus_new(&bus_);
    if (r < 0) {
        bus_ = nullptr;
        failure_ = busError("sd_bus_new", r);
        return;
    }
    sd_bus_slot* slot = nullptr;
    // These settings have to come before sd_bus_start(). Passing descriptors must be negotiated
    // because NewConnection carries a socket.
    if ((r = sd_bus_set_address(bus_, address_.c_str())) < 0 ||
        (r = sd_bus_set_bus_client(bus_, 1)) < 0 || (r = sd_bus_negotiate_fds(bus_, 1)) < 0 ||
        (r = sd_bus_start(bus_)) < 0) {
        failure_ = busError("connecting", r);
        return;
    }
    // Each step writes its handle to the same `slot`, which is stored before the next step
    // overwrites it. The first failure ends the set-up, and dropBus() releases what was stored.
    for (const auto& add : std::vector<std::function<int()>>{
             [&] { return sd_bus_add_object_manager(bus_, &slot, "/"); },
             [&] {
                 return sd_bus_add_object_vtable(bus_, &slot, "/org/bluez",
                                                 "org.bluez.ProfileManager1", kManagerVtable, this);
             },
             [&] {
                 return sd_bus_add_object_vtable(bus_, &slot, kAdapterPath, "org.bluez.Adapter1",
                                                 kAdapterVtable, this);
             },
             [&] {
                 // A program that leaves the bus loses its profiles, as with BlueZ.
                 return sd_bus_match_signal(bus_, &slot, "org.freedesktop.DBus",
                                            "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "NameOwnerChanged", &FakeBluez::onNameOwnerChanged,
                                            this);
             }}) {
        if ((r = add()) < 0) {
            failure_ = busError("exporting", r);
            return;
        }
        slots_.push_back(slot);
    }
    // Empty at first start; after restart() the devices the test added are still here and are
    // exported on the new connection.
    for (auto& [address, entry] : devices_) {
        exportDevice(*entry);
    }
    // The objects are there before the name, as BlueZ has them before it is found.
    if ((r = sd_bus_request_name(bus_, kBluez, 0)) < 0) {
        failure_ = busError("taking org.bluez", r);
    }
}

// Releases whatever refers to the bus before closing it. Devices stay, with their slots set to
// null by the unref, and so do their streams' bytes, the refusals and the counters; players,
// pending connections and profiles go.
void FakeBluez::dropBus() {
    connecting_.clear();
    for (auto& [address, entry] : devices_) {
        entry->players.clear();
        entry->slot = sd_bus_slot_unref(entry->slot);
    }
    for (auto* slot : slots_) {
        sd_bus_slot_unref(slot);
    }
    slots_.clear();
    if (bus_ != nullptr) {
        sd_bus_flush_close_unref(bus_);
        bus_ = nullptr;
    }
    profiles_.clear();
}

void FakeBluez::exportDevice(Entry& entry) {
    static const sd_bus_vtable kDeviceVtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("Address", "s", &FakeBluez::deviceProperty, 0,
                        SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Alias", "s", &FakeBluez::deviceProperty, 0,
                        SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        SD_BUS_PROPERTY("Name", "s", &FakeBluez::deviceProperty, 0,
                        SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        SD_BUS_PROPERTY("Paired", "b", &FakeBluez::deviceProperty, 0,
                        SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        SD_BUS_PROPERTY("UUIDs", "as", &FakeBluez::deviceProperty, 0,
                        SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        SD_BUS_METHOD("ConnectProfile", "s", "", &FakeBluez::onConnectProfile,
                      SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("DisconnectProfile", "s", "", &FakeBluez::onDisconnectProfile,
                      SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END};
    // The entry is handed to the property and method callbacks as their userdata.
    sd_bus_add_object_vtable(bus_, &entry.slot, entry.path.c_str(), kDevice, kDeviceVtable, &entry);
}

void FakeBluez::addDevice(const Device& device) {
    run([this, device] {
        auto entry = std::make_unique<Entry>();
        entry->fake = this;
        entry->device = device;
        entry->path = pathOf(device.address);
        exportDevice(*entry);
        // Copied because the entry is moved into the map before the signal is sent.
        const auto path = entry->path;
        devices_[device.address] = std::move(entry);
        // The object must be exported by now: sd-bus fills the signal with the property values it
        // gets through deviceProperty().
        sd_bus_emit_interfaces_added(bus_, path.c_str(), kDevice, nullptr);
    });
}

void FakeBluez::removeDevice(const std::string& address) {
    run([this, address] {
        const auto it = devices_.find(address);
        if (it == devices_.end()) {
            return;
        }
        Entry* entry = it->second.get();
        // Pending connections point to the entry, so they go before it does.
        std::erase_if(connecting_, [entry](const auto& c) { return c->entry == entry; });
        sd_bus_emit_interfaces_removed(bus_, entry->path.c_str(), kDevice, nullptr);
        // Takes the object off the bus before its userdata is destroyed; erasing the entry then
        // ends its streams as well.
        entry->slot = sd_bus_slot_unref(entry->slot);
        devices_.erase(it);
    });
}

void FakeBluez::updateDevice(const Device& device) {
    run([this, device] {
        const auto it = devices_.find(device.address);
        if (it == devices_.end()) {
            return;
        }
        // Set before the signal, since sd-bus reads the new values through deviceProperty() while
        // it builds the message. Address is not announced, being declared constant.
        it->second->device = device;
        sd_bus_emit_properties_changed(bus_, it->second->path.c_str(), kDevice, "Alias", "Name",
                                       "Paired", "UUIDs", nullptr);
    });
}

void FakeBluez::refuseConnect(const std::string& address, std::string errorName,
                              std::string message) {
    run([this, address, errorName = std::move(errorName), message = std::move(message)] {
        if (const auto it = devices_.find(address); it != devices_.end()) {
            it->second->refuseName = errorName;
            it->second->refuseMessage = message;
        }
    });
}

void FakeBluez::setStream(const std::string& address, std::vector<std::uint8_t> bytes,
                          double bytesPerSecond) {
    run([this, address, bytes = std::move(bytes), bytesPerSecond] {
        if (const auto it = devices_.find(address); it != devices_.end()) {
            it->second->stream = bytes;
            it->second->bytesPerSecond = bytesPerSecond;
        }
    });
}

void FakeBluez::unplug(const std::string& address) {
    run([this, address] {
        if (const auto it = devices_.find(address); it != devices_.end()) {
            // The device stays exported, so the program can connect to it again.
            it->second->players.clear();
        }
    });
}

// Does nothing for an unknown device or when no serial port profile is registered. The streams are
// left running; a DisconnectProfile from the program ends them.
void FakeBluez::requestDisconnection(const std::string& address) {
    run([this, address] {
        const auto it = devices_.find(address);
        const auto profile = std::find_if(profiles_.begin(), profiles_.end(),
                                          [](const auto& p) { return p.uuid == kSerialPortUuid; });
        if (it != devices_.end() && profile != profiles_.end()) {
            // Sent without a reply handler, so the program's answer is not followed; serve()
            // flushes the call before the test goes on.
            sd_bus_call_method_async(bus_, nullptr, profile->owner.c_str(), profile->path.c_str(),
                                     "org.bluez.Profile1", "RequestDisconnection", nullptr, nullptr,
                                     "o", it->second->path.c_str());
        }
    });
}

void FakeBluez::restart() {
    run([this] {
        dropBus();
        connectBus();
    });
    // The task cannot throw this itself: it runs on the serving thread, while the error belongs to
    // the caller.
    std::lock_guard guard(mutex_);
    if (!failure_.empty()) {
        throw std::runtime_error("the BlueZ stand-in cannot serve again: " + failure_);
    }
}

std::vector<FakeBluez::Profile> FakeBluez::profiles() const {
    std::lock_guard guard(mutex_);
    return profiles_;
}

int FakeBluez::registrations() const {
    std::lock_guard guard(mutex_);
    return registrations_;
}

int FakeBluez::connectCalls() const {
    std::lock_guard guard(mutex_);
    return connectCalls_;
}

std::vector<std::string> FakeBluez::disconnects() const {
    std::lock_guard guard(mutex_);
    return disconnects_;
}

// Reads the object path, the UUID and then the options. The strings read point into the message,
// so the profile keeps copies.
int FakeBluez::onRegisterProfile(sd_bus_message* call, void* userdata, sd_bus_error*) {
    auto& fake = *static_cast<FakeBluez*>(userdata);
    Profile profile;
    profile.owner = sd_bus_message_get_sender(call);
    const char* path = nullptr;
    const char* uuid = nullptr;
    int r = sd_bus_message_read(call, "os", &path, &uuid);
    if (r < 0 || (r = sd_bus_message_enter_container(call, 'a', "{sv}")) < 0) {
        return r;
    }
    profile.path = path;
    profile.uuid = uuid;
    // Gives 0 at the end of the options, which ends the loop.
    while ((r = sd_bus_message_enter_container(call, 'e', "sv")) > 0) {
        const char* key = nullptr;
        if ((r = sd_bus_message_read(call, "s", &key)) < 0) {
            return r;
        }
        if (std::string_view(key) == "Role") {
            const char* role = nullptr;
            r = sd_bus_message_read(call, "v", "s", &role);
            profile.role = role != nullptr ? role : "";
        } else if (std::string_view(key) == "AutoConnect") {
            int autoConnect = 0;
            r = sd_bus_message_read(call, "v", "b", &autoConnect);
            profile.autoConnect = autoConnect != 0;
        } else {
            // An option not followed here still has to be read past, or leaving its dictionary
            // entry would fail.
            r = sd_bus_message_skip(call, "v");
        }
        if (r < 0 || (r = sd_bus_message_exit_container(call)) < 0) {
            return r;
        }
    }
    // Counted before the duplicate check: the same program registering one path twice makes two
    // registrations but one profile.
    ++fake.registrations_;
    // Owner and path together identify a profile, so two programs may use the same path.
    if (std::any_of(fake.profiles_.begin(), fake.profiles_.end(), [&](const Profile& p) {
            return p.owner == profile.owner && p.path == profile.path;
        })) {
        return sd_bus_reply_method_errorf(call, "org.bluez.Error.AlreadyExists", "Already Exists");
    }
    fake.profiles_.push_back(std::move(profile));
    return sd_bus_reply_method_return(call, "");
}

int FakeBluez::onNameOwnerChanged(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto& fake = *static_cast<FakeBluez*>(userdata);
    const char* name = nullptr;
    const char* oldOwner = nullptr;
    const char* newOwner = nullptr;
    // Only a unique name, which starts with ':', that has lost its owner means a program left the
    // bus. With ":1.42" and an empty new owner, the profiles of ":1.42" are dropped; a well-known
    // name changing hands is ignored.
    if (sd_bus_message_read(message, "sss", &name, &oldOwner, &newOwner) < 0 ||
        newOwner == nullptr || newOwner[0] != '\0' || name == nullptr || name[0] != ':') {
        return 0;
    }
    std::erase_if(fake.profiles_, [name](const Profile& p) { return p.owner == name; });
    return 0;
}

int FakeBluez::onUnregisterProfile(sd_bus_message* call, void* userdata, sd_bus_error*) {
    auto& fake = *static_cast<FakeBluez*>(userdata);
    const char* path = nullptr;
    if (const int r = sd_bus_message_read(call, "o", &path); r < 0) {
        return r;
    }
    // The sender is part of the match, so a program can remove only its own profiles.
    const std::string owner = sd_bus_message_get_sender(call);
    if (std::erase_if(fake.profiles_,
                      [&](const Profile& p) { return p.owner == owner && p.path == path; }) == 0) {
        return sd_bus_reply_method_errorf(call, "org.bluez.Error.DoesNotExist", "Does Not Exist");
    }
    return sd_bus_reply_method_return(call, "");
}

int FakeBluez::onConnectProfile(sd_bus_message* call, void* userdata, sd_bus_error*) {
    auto& entry = *static_cast<Entry*>(userdata);
    entry.fake->connectProfile(entry, call);
    // Tells sd-bus that the call is dealt with, although the answer may follow only in
    // finishConnect().
    return 1;
}

// Each early exit answers the call itself; otherwise the answer waits for the profile. The count
// comes first, so failed calls are included.
void FakeBluez::connectProfile(Entry& entry, sd_bus_message* call) {
    ++connectCalls_;
    const char* uuid = nullptr;
    if (sd_bus_message_read(call, "s", &uuid) < 0) {
        sd_bus_reply_method_errorf(call, "org.bluez.Error.InvalidArguments", "Invalid arguments");
        return;
    }
    // Checked before the profile lookup, so a set refusal is answered even when nothing is
    // registered.
    if (!entry.refuseName.empty()) {
        // Passed through "%s" so that a percent sign in the test's text is not taken as a format.
        sd_bus_reply_method_errorf(call, entry.refuseName.c_str(), "%s",
                                   entry.refuseMessage.c_str());
        return;
    }
    const auto profile = std::find_if(profiles_.begin(), profiles_.end(),
                                      [uuid](const Profile& p) { return p.uuid == uuid; });
    if (profile == profiles_.end()) {
        sd_bus_reply_method_errorf(call, "org.bluez.Error.Failed", "Protocol not available");
        return;
    }
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        sd_bus_reply_method_errorf(call, "org.bluez.Error.Failed", "%s", std::strerror(errno));
        return;
    }
    UniqueFd near(ends[0]);
    auto connecting = std::make_unique<Connecting>();
    connecting->fake = this;
    connecting->entry = &entry;
    // The reply is sent after this callback has returned, so the message needs a reference of its
    // own.
    connecting->call = sd_bus_message_ref(call);
    connecting->far.reset(ends[1]);
    // The message carries a copy of `near`; BlueZ answers ConnectProfile once the profile took
    // the connection.
    const int r = sd_bus_call_method_async(
        bus_, &connecting->slot, profile->owner.c_str(), profile->path.c_str(),
        "org.bluez.Profile1", "NewConnection", &FakeBluez::onNewConnectionReply, connecting.get(),
        "oha{sv}", entry.path.c_str(), near.get(), 0);
    if (r < 0) {
        sd_bus_reply_method_errorf(call, "org.bluez.Error.Failed", "%s", std::strerror(-r));
        return;
    }
    // Storing it after the call is early enough, as replies are dispatched only by this same
    // thread.
    connecting_.push_back(std::move(connecting));
}

int FakeBluez::onNewConnectionReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto& connecting = *static_cast<Connecting*>(userdata);
    connecting.fake->finishConnect(connecting, reply);
    return 0;
}

// Starts the stream only once the profile has accepted, so no byte is sent on a rejected
// connection. An error reply is passed on with its text under BlueZ's general error name.
void FakeBluez::finishConnect(Connecting& connecting, sd_bus_message* reply) {
    Entry& entry = *connecting.entry;
    if (sd_bus_message_is_method_error(reply, nullptr)) {
        const sd_bus_error* error = sd_bus_message_get_error(reply);
        sd_bus_reply_method_errorf(connecting.call, "org.bluez.Error.Failed", "%s",
                                   error != nullptr && error->message != nullptr ? error->message
                                                                                 : "Rejected");
    } else {
        entry.players.push_back(std::make_unique<Player>(std::move(connecting.far), entry.stream,
                                                         entry.bytesPerSecond));
        sd_bus_reply_method_return(connecting.call, "");
    }
    // Destroys `connecting`, so it has to be the last step.
    std::erase_if(connecting_, [&](const auto& c) { return c.get() == &connecting; });
}

// Records the call even when no stream is open, and ends all streams of the device without looking
// at the UUID.
int FakeBluez::onDisconnectProfile(sd_bus_message* call, void* userdata, sd_bus_error*) {
    auto& entry = *static_cast<Entry*>(userdata);
    entry.fake->disconnects_.push_back(entry.device.address);
    entry.players.clear();
    return sd_bus_reply_method_return(call, "");
}

// One getter for all properties of the device, told apart by name; what is not matched above the
// end is answered as the UUID list.
int FakeBluez::deviceProperty(sd_bus*, const char*, const char*, const char* property,
                              sd_bus_message* reply, void* userdata, sd_bus_error*) {
    const auto& device = static_cast<Entry*>(userdata)->device;
    const std::string_view name(property);
    if (name == "Address") {
        return sd_bus_message_append(reply, "s", device.address.c_str());
    }
    if (name == "Alias") {
        return sd_bus_message_append(reply, "s", device.alias.c_str());
    }
    if (name == "Name") {
        return sd_bus_message_append(reply, "s", device.name.c_str());
    }
    if (name == "Paired") {
        // A D-Bus boolean is passed to sd-bus as an int.
        return sd_bus_message_append(reply, "b", static_cast<int>(device.paired));
    }
    // After a failure r stays negative, which skips the remaining entries and is returned. No
    // UUIDs gives an empty array.
    int r = sd_bus_message_open_container(reply, 'a', "s");
    for (const auto& uuid : device.uuids) {
        if (r >= 0) {
            r = sd_bus_message_append(reply, "s", uuid.c_str());
        }
    }
    return r < 0 ? r : sd_bus_message_close_container(reply);
}

int FakeBluez::adapterProperty(sd_bus*, const char*, const char*, const char*,
                               sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "s", "00:1A:7D:DA:71:13");
}

} // namespace vantrel::test
