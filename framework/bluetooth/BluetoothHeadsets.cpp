/*
 * Follows BlueZ over the system bus, keeps the paired serial-port headsets and opens their
 * streams. pump() lets sd-bus dispatch messages to the static handlers, which update `devices`;
 * settle() compares that with `reported` and queues the callbacks. start() subscribes to signals
 * before it asks for the listing, whose answer sets `owner` and registers the profile. open()
 * sends ConnectProfile and waits in `pending` until NewConnection brings the stream or an error
 * comes. Callbacks are posted to the loop instead of being called from a handler, and are dropped
 * once the object is closed.
 */
#include "bluetooth/BluetoothHeadsets.h"

#include "link/HeadsetLink.h"
#include "platform/Log.h"

#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>

namespace vantrel {
// Not in an anonymous namespace: the object's state, outside it, holds these.
namespace bluez {

constexpr const char* kBluez = "org.bluez";
constexpr const char* kDeviceInterface = "org.bluez.Device1";
constexpr const char* kProfileInterface = "org.bluez.Profile1";
constexpr const char* kUnknownObject = "org.freedesktop.DBus.Error.UnknownObject";
constexpr const char* kAccessDenied = "org.freedesktop.DBus.Error.AccessDenied";
// Each round of the bus gives the loop back after this many messages, so a flood of signals
// cannot hold up the loop's other work.
constexpr int kMessagesPerRound = 64;

// sd-bus returns errors as negative errno values; callers pass them on as they are, so -13 is
// looked up as 13.
std::string errnoText(int negativeErrno) {
    return std::strerror(-negativeErrno);
}

// Dropping a slot cancels what it stands for: a match ends, an exported object disappears, and the
// handler of an unanswered call will not run. The code below relies on this wherever it resets a
// Slot.
struct SlotDeleter {
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using Slot = std::unique_ptr<sd_bus_slot, SlotDeleter>;

struct MessageDeleter {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};

// What BlueZ says of one device object.
struct Device {
    std::string address;
    std::string alias;
    std::string name;
    bool paired = false;
    // Whether the UUIDs the device lists include the serial port profile.
    bool serialPort = false;

    // Alias is the name a user can change in BlueZ, so it goes before the device's own name.
    const std::string& shownName() const { return alias.empty() ? name : alias; }
    // What the headset is called, when it is one.
    std::optional<std::string> headsetName(const BluetoothHeadsets::Naming& naming) const {
        // Pairing and the serial port are required in every case. After that a name configured for
        // the address wins, whatever the device calls itself; without one, the shown name has to
        // pass isConnectedName.
        if (!paired || !serialPort) {
            return std::nullopt;
        }
        if (const auto named = naming.byAddress.find(address); named != naming.byAddress.end()) {
            return named->second;
        }
        if (!BluetoothHeadsets::isConnectedName(shownName())) {
            return std::nullopt;
        }
        return shownName();
    }
};

// Reads a string wrapped in a variant. The text belongs to the message, so it is copied. On
// failure `out` keeps its value and the negative error is returned.
int readString(sd_bus_message* message, std::string& out) {
    const char* text = nullptr;
    int r = sd_bus_message_read(message, "v", "s", &text);
    if (r >= 0) {
        out = text != nullptr ? text : "";
    }
    return r;
}

// Reads an a{sv} of org.bluez.Device1 into `device`, leaving what it does not name alone.
int readDeviceProperties(sd_bus_message* message, Device& device) {
    // Every container entered has to be left again, or the next read starts at the wrong place.
    // Entering gives more than 0 for an element, 0 at the end of the array and a negative value on
    // error. An error can leave `device` partly updated.
    int r = sd_bus_message_enter_container(message, 'a', "{sv}");
    if (r < 0) {
        return r;
    }
    while ((r = sd_bus_message_enter_container(message, 'e', "sv")) > 0) {
        const char* key = nullptr;
        if ((r = sd_bus_message_read(message, "s", &key)) < 0) {
            return r;
        }
        const std::string_view property(key);
        if (property == "Address") {
            r = readString(message, device.address);
        } else if (property == "Alias") {
            r = readString(message, device.alias);
        } else if (property == "Name") {
            r = readString(message, device.name);
        } else if (property == "Paired") {
            int paired = 0;
            r = sd_bus_message_read(message, "v", "b", &paired);
            device.paired = paired != 0;
        } else if (property == "UUIDs") {
            char** uuids = nullptr;
            if ((r = sd_bus_message_enter_container(message, 'v', "as")) >= 0 &&
                (r = sd_bus_message_read_strv(message, &uuids)) >= 0) {
                // The property holds the complete list, so the flag starts from false: a list
                // without the serial port clears it.
                device.serialPort = false;
                for (char** uuid = uuids; uuid != nullptr && *uuid != nullptr; ++uuid) {
                    // BlueZ writes UUIDs in lower case; a stand-in may not.
                    std::string text(*uuid);
                    std::transform(text.begin(), text.end(), text.begin(),
                                   [](unsigned char c) { return std::tolower(c); });
                    device.serialPort |= text == BluetoothHeadsets::kSerialPortUuid;
                    // sd_bus_message_read_strv hands over the array and each string in it, so both
                    // are freed here.
                    std::free(*uuid);
                }
                std::free(static_cast<void*>(uuids));
                r = sd_bus_message_exit_container(message);
            }
        } else {
            // An unwanted value has to be skipped explicitly, because an entry cannot be left
            // while part of it is unread.
            r = sd_bus_message_skip(message, "v");
        }
        // Catches an error from whichever branch ran, then leaves the entry.
        if (r < 0 || (r = sd_bus_message_exit_container(message)) < 0) {
            return r;
        }
    }
    if (r < 0) {
        return r;
    }
    return sd_bus_message_exit_container(message);
}

// Reads an a{sa{sv}} of one object: its Device1 properties when it has that interface.
int readInterfaces(sd_bus_message* message, std::optional<Device>& device) {
    // `device` stays empty for objects that are not devices, such as adapters; callers use that to
    // tell them apart.
    int r = sd_bus_message_enter_container(message, 'a', "{sa{sv}}");
    if (r < 0) {
        return r;
    }
    while ((r = sd_bus_message_enter_container(message, 'e', "sa{sv}")) > 0) {
        const char* interface = nullptr;
        if ((r = sd_bus_message_read(message, "s", &interface)) < 0) {
            return r;
        }
        if (std::string_view(interface) == kDeviceInterface) {
            // Starts from a fresh Device, so properties the message does not name have their
            // defaults.
            device.emplace();
            r = readDeviceProperties(message, *device);
        } else {
            r = sd_bus_message_skip(message, "a{sv}");
        }
        if (r < 0 || (r = sd_bus_message_exit_container(message)) < 0) {
            return r;
        }
    }
    if (r < 0) {
        return r;
    }
    return sd_bus_message_exit_container(message);
}

// Always yields an error name, even for a reply that carries none, so callers can compare and log
// it without a check.
BluetoothError errorOf(sd_bus_message* message) {
    const sd_bus_error* error = sd_bus_message_get_error(message);
    if (error == nullptr || error->name == nullptr) {
        return {"org.freedesktop.DBus.Error.Failed", "an error without a name"};
    }
    return {error->name, error->message != nullptr ? error->message : ""};
}

} // namespace bluez

using namespace bluez;

// Held by shared_ptr so that posted tasks and waits can check whether it still exists. No lock
// guards the members, so everything here has to run on one thread, the loop's.
struct BluetoothHeadsets::State : std::enable_shared_from_this<State> {
    State(Callbacks given, BluetoothHeadsets::Naming names, EventLoop& eventLoop)
        : loop(eventLoop), callbacks(std::move(given)), naming(std::move(names)),
          timer(eventLoop.context()) {}

    struct Pending {
        OpenHandler done;
        Slot call; ///< the ConnectProfile call; dropping it forgets the answer
    };

    EventLoop& loop;
    // Each callback may be empty and is tested before it is called.
    const Callbacks callbacks;
    const BluetoothHeadsets::Naming naming;
    // Null when no bus could be opened or after teardown(); pump(), schedulePump() and close()
    // test it.
    sd_bus* bus = nullptr;
    std::optional<asio::posix::stream_descriptor> descriptor; ///< the bus's, not owned
    asio::steady_timer timer;                                 ///< sd-bus's own time-outs
    // True while a pump() is posted but has not run, so that at most one is queued.
    bool pumpQueued = false;
    // Set by the destructor of BluetoothHeadsets. Tasks already posted may keep this state alive,
    // and this flag is what makes them do nothing.
    bool closed = false;
    Slot profileObject;
    std::vector<Slot> matches;
    Slot listCall;     ///< GetManagedObjects of the BlueZ now on the bus
    Slot registerCall; ///< RegisterProfile with that BlueZ
    // While this is empty fromBluez() refuses every call on the profile.
    std::string owner; ///< BlueZ's unique name, once it listed its objects
    bool saidNoBluez = false;
    // Holds every device BlueZ names, headset or not, because a later change of alias, pairing or
    // UUIDs can turn one into a headset.
    std::map<std::string, Device> devices;            ///< by object path
    std::map<std::string, BluetoothHeadset> reported; ///< the headsets the callbacks were told of
    // Keyed by path, which allows one open at a time per device and lets onNewConnection find the
    // one it belongs to.
    std::map<std::string, Pending> pending;           ///< opens by object path

    // Runs `task` on the loop as a task of its own, unless the object is gone by then.
    void notify(std::function<void()> task) {
        // Posting keeps user code out of sd-bus handlers and out of open(). `self` keeps the state
        // alive while the task runs, even if the callback destroys the owning object.
        loop.post([weak = weak_from_this(), task = std::move(task)] {
            const auto self = weak.lock();
            if (self && !self->closed) {
                task();
            }
        });
    }

    // What headsets() holds is all there is to know for now: BlueZ listed its devices, or
    // there is no BlueZ to ask.
    void tellListed() {
        // Called after every listing, successful or not, and so possibly several times during the
        // object's life.
        notify([self = shared_from_this()] {
            if (self->callbacks.listed) {
                self->callbacks.listed();
            }
        });
    }

    // std::function takes only copyable callables; the shared_ptr makes the lambda copyable while
    // the descriptor keeps a single owner. Even an immediate failure is posted, so `done` does not
    // run inside open().
    void answer(OpenHandler done, UniqueFd socket, BluetoothError error) {
        auto held = std::make_shared<UniqueFd>(std::move(socket));
        notify([done = std::move(done), held, error = std::move(error)] {
            done(std::move(*held), error);
        });
    }

    void start() {
        // Without a bus the object stays usable: it lists no headsets, and open() answers that
        // there is none.
        int r = sd_bus_open_system(&bus);
        if (r < 0) {
            bus = nullptr;
            log("No system bus (" + errnoText(r) + "): Bluetooth headsets are not looked for");
            tellListed();
            return;
        }
        // Static because sd-bus keeps a pointer to the table. The UNPRIVILEGED flag lifts sd-bus's
        // own check of the caller, so the handlers test the sender themselves with fromBluez().
        static const sd_bus_vtable kProfileVtable[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD("Release", "", "", &State::onRelease, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("NewConnection", "oha{sv}", "", &State::onNewConnection,
                          SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("RequestDisconnection", "o", "", &State::onRequestDisconnection,
                          SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_VTABLE_END};
        sd_bus_slot* slot = nullptr;
        // A failure here is kept in r; the loop below then adds no matches and the single check
        // after it handles both cases.
        r = sd_bus_add_object_vtable(bus, &slot, std::string(kProfilePath).c_str(),
                                     kProfileInterface, kProfileVtable, this);
        profileObject.reset(slot);
        // The matches are asked for before the listing, so nothing BlueZ says in between is
        // missed.
        for (const char* rule :
             {"type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
              "member='NameOwnerChanged',arg0='org.bluez'",
              "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager'",
              "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',"
              "member='PropertiesChanged',arg0='org.bluez.Device1'"}) {
            if (r >= 0) {
                // Cleared each time, so that a failed call stores an empty Slot and not the
                // previous pointer, which would then be released twice.
                slot = nullptr;
                // The asynchronous form does not wait for the bus to answer, so the loop is not
                // held up.
                r = sd_bus_add_match_async(bus, &slot, rule, &State::onSignal, nullptr, this);
                matches.emplace_back(slot);
            }
        }
        if (r < 0) {
            log("Cannot follow BlueZ on the system bus (" + errnoText(r) +
                "): Bluetooth headsets are not looked for");
            // Gives up completely: slots and bus are dropped, and `bus` is null from here on.
            teardown();
            tellListed();
            return;
        }
        // The descriptor is only watched here; sd-bus goes on reading, writing and owning it.
        descriptor.emplace(loop.context(), sd_bus_get_fd(bus));
        list();
        // Handles what is already there and sets up the first wait. Without it no answer would
        // ever be picked up.
        pump();
    }

    // Asks the BlueZ now on the bus for its objects; its answer registers the profile.
    void list() {
        // Used at the start and whenever a new BlueZ appears. Storing the new slot drops an older
        // call, so a late answer to that one is not handled.
        sd_bus_slot* slot = nullptr;
        const int r =
            sd_bus_call_method_async(bus, &slot, kBluez, "/", "org.freedesktop.DBus.ObjectManager",
                                     "GetManagedObjects", &State::onListed, this, "");
        listCall.reset(slot);
        if (r < 0) {
            log(LogLevel::Warning, "Cannot ask BlueZ for its devices (" + errnoText(r) + ")");
            // Reported as listed even on failure, so that whoever waits for the first listing is
            // not left waiting.
            tellListed();
        }
    }

    // Done after each successful listing, because a registration ends with the BlueZ that accepted
    // it.
    void registerProfile() {
        sd_bus_message* raw = nullptr;
        int r = sd_bus_message_new_method_call(bus, &raw, kBluez, "/org/bluez",
                                               "org.bluez.ProfileManager1", "RegisterProfile");
        // Takes over the message at once, so it is released on every way out; after a failed call
        // the pointer is null and nothing is released.
        std::unique_ptr<sd_bus_message, MessageDeleter> call(raw);
        if (r >= 0) {
            // The 2 is the number of dictionary entries that follow, each given as key, type and
            // value; another option means raising it. As "client" the relay connects to headsets
            // and does not offer a service of its own.
            r = sd_bus_message_append(call.get(), "osa{sv}", std::string(kProfilePath).c_str(),
                                      std::string(kSerialPortUuid).c_str(), 2, "Role", "s",
                                      "client", "AutoConnect", "b", 0);
        }
        sd_bus_slot* slot = nullptr;
        if (r >= 0) {
            // A time-out of 0 selects sd-bus's default.
            r = sd_bus_call_async(bus, &slot, call.get(), &State::onRegistered, this, 0);
        }
        registerCall.reset(slot);
        if (r < 0) {
            log(LogLevel::Warning, "Cannot register the serial port profile with BlueZ (" +
                                       errnoText(r) + "): Bluetooth headsets cannot be opened");
        }
    }

    // Tells the callbacks what changed for the object at `path`.
    void settle(const std::string& path) {
        // Works out what the object is now and compares it with what was last reported, so it must
        // be called after each change to `devices`. A changed name gives `disappeared` with the
        // old entry and then `appeared` with the new one; no change gives nothing. If an alias
        // changes from "LumoPulse" to "Kitchen" and no name is configured for the address, only
        // `disappeared` follows.
        std::optional<BluetoothHeadset> now;
        if (const auto it = devices.find(path); it != devices.end()) {
            if (auto name = it->second.headsetName(naming)) {
                now = BluetoothHeadset{it->second.address, std::move(*name), path};
            }
        }
        // An empty `now` differs from any headset, so this one test covers both a headset that
        // went and one that changed.
        if (const auto it = reported.find(path); it != reported.end() && it->second != now) {
            notify([self = shared_from_this(), gone = it->second] {
                if (self->callbacks.disappeared) {
                    self->callbacks.disappeared(gone);
                }
            });
            // Erasing the old entry lets the next block report the changed headset as new. The
            // task above works on its own copy.
            reported.erase(it);
        }
        if (now && !reported.contains(path)) {
            reported.emplace(path, *now);
            notify([self = shared_from_this(), came = *now] {
                if (self->callbacks.appeared) {
                    self->callbacks.appeared(came);
                }
            });
        }
    }

    // BlueZ (or the bus) is gone: its headsets go with it and no open will be answered.
    void forgetBluez(const BluetoothError& why) {
        // Cleared first: from here on calls on the profile are refused until a new listing has
        // been read.
        owner.clear();
        listCall.reset();
        registerCall.reset();
        // The paths are copied because settle() must find `devices` already empty to report each
        // headset as gone.
        std::vector<std::string> paths;
        for (const auto& entry : devices) {
            paths.push_back(entry.first);
        }
        devices.clear();
        for (const auto& path : paths) {
            settle(path);
        }
        // Taken out of the map first, so a new open finds no stale entry. The calls are cancelled
        // when `waiting` goes out of scope.
        auto waiting = std::move(pending);
        // A map that was moved from is valid but need not be empty.
        pending.clear();
        for (auto& [path, open] : waiting) {
            answer(std::move(open.done), {}, why);
        }
    }

    // An empty name means BlueZ has left. The name already known needs no work, since its objects
    // are listed. When one BlueZ replaces another directly, both parts below run: the old devices
    // are forgotten, then the new ones are asked for.
    void onBluezOwner(const std::string& newOwner) {
        if (newOwner == owner) {
            return;
        }
        if (!owner.empty()) {
            log("BlueZ left the system bus: Bluetooth headsets are looked for again once it is "
                "back");
            forgetBluez({"org.freedesktop.DBus.Error.ServiceUnknown", "BlueZ left the system bus"});
        }
        if (!newOwner.empty()) {
            list();
        }
    }

    // Replaces everything known with what this reply holds, then goes on to register the profile.
    void onListedObjects(sd_bus_message* reply) {
        // The reply's sender is BlueZ's unique name on the bus, against which later calls are
        // checked.
        const char* sender = sd_bus_message_get_sender(reply);
        owner = sender != nullptr ? sender : "";
        std::map<std::string, Device> listed;
        int r = sd_bus_message_enter_container(reply, 'a', "{oa{sa{sv}}}");
        // The test of r before entering covers an outer array that could not be opened. After an
        // error inside, the devices read so far are kept and used.
        while (r >= 0 && (r = sd_bus_message_enter_container(reply, 'e', "oa{sa{sv}}")) > 0) {
            const char* path = nullptr;
            std::optional<Device> device;
            if ((r = sd_bus_message_read(reply, "o", &path)) < 0 ||
                (r = readInterfaces(reply, device)) < 0 ||
                (r = sd_bus_message_exit_container(reply)) < 0) {
                break;
            }
            if (device) {
                listed.emplace(path, std::move(*device));
            }
        }
        if (r < 0) {
            log(LogLevel::Warning, "BlueZ's list of devices is unreadable (" + errnoText(r) + ")");
        }
        // Old and new paths are both settled: a path missing from the new list has to be reported
        // as gone. One that is in both is settled twice, and the second time finds nothing
        // changed.
        std::vector<std::string> paths;
        for (const auto& entry : devices) {
            paths.push_back(entry.first);
        }
        for (const auto& entry : listed) {
            paths.push_back(entry.first);
        }
        // Has to come before the loop, because settle() looks the paths up in `devices`.
        devices = std::move(listed);
        for (const auto& path : paths) {
            settle(path);
        }
        // Posted after the `appeared` tasks of the loop above.
        tellListed();
        registerProfile();
    }

    // The signal carries all properties of the added interface, so the entry is replaced as a
    // whole. Additions that do not include Device1 are ignored.
    void onInterfacesAdded(sd_bus_message* message) {
        const char* path = nullptr;
        std::optional<Device> device;
        if (sd_bus_message_read(message, "o", &path) < 0 || readInterfaces(message, device) < 0 ||
            !device) {
            return;
        }
        devices[path] = std::move(*device);
        settle(path);
    }

    void onInterfacesRemoved(sd_bus_message* message) {
        const char* raw = nullptr;
        char** interfaces = nullptr;
        if (sd_bus_message_read(message, "o", &raw) < 0 ||
            sd_bus_message_read_strv(message, &interfaces) < 0) {
            return;
        }
        // The raw text belongs to the message; the copy is also needed to build the prefix below.
        const std::string path(raw);
        bool device = false;
        for (char** interface = interfaces; interface != nullptr && *interface != nullptr;
             ++interface) {
            device |= std::string_view(*interface) == kDeviceInterface;
            std::free(*interface);
        }
        std::free(static_cast<void*>(interfaces));
        // An adapter that goes takes its devices with it, whether or not each is said.
        std::vector<std::string> gone;
        for (const auto& entry : devices) {
            // The slash keeps similar names apart: removing /org/bluez/hci1 takes
            // /org/bluez/hci1/dev_X along but not /org/bluez/hci10/dev_X.
            if ((device && entry.first == path) || entry.first.starts_with(path + "/")) {
                gone.push_back(entry.first);
            }
        }
        for (const auto& each : gone) {
            // Erased in a second loop, since erasing while walking the map would invalidate the
            // iterator in use. settle() comes after the erase, so it sees the device gone.
            devices.erase(each);
            settle(each);
        }
    }

    // The object's path is in the message header; the body starts with the interface whose
    // properties changed.
    void onPropertiesChanged(sd_bus_message* message) {
        const char* path = sd_bus_message_get_path(message);
        const char* interface = nullptr;
        if (path == nullptr || sd_bus_message_read(message, "s", &interface) < 0 ||
            std::string_view(interface) != kDeviceInterface) {
            return;
        }
        const auto it = devices.find(path);
        if (it == devices.end()) {
            return; // not listed yet: its InterfacesAdded brings all of it
        }
        // Works on a copy: the signal names only what changed, so the rest must carry over, and a
        // message that fails halfway leaves the known device as it was.
        Device changed = it->second;
        if (readDeviceProperties(message, changed) >= 0) {
            it->second = std::move(changed);
            settle(path);
        }
    }

    // Whether a call on the profile comes from BlueZ: any program on the bus could call it,
    // and only BlueZ may hand the relay a headset's stream.
    bool fromBluez(sd_bus_message* message) const {
        // The bus daemon fills in the sender itself, so a caller cannot choose it. Before the
        // first listing `owner` is empty and nobody matches.
        const char* sender = sd_bus_message_get_sender(message);
        return !owner.empty() && sender != nullptr && owner == sender;
    }

    // Searches by address, as the map is keyed by path. The pointer refers to the map's own key
    // and is valid only until that entry is erased; null means the address is unknown.
    const std::string* pathOf(const std::string& address) const {
        for (const auto& [path, device] : devices) {
            if (device.address == address) {
                return &path;
            }
        }
        return nullptr;
    }

    // Every way out either answers `done` with an error or stores it in `pending`. The stream
    // itself comes later, through onNewConnection.
    void open(const std::string& address, OpenHandler done) {
        const std::string* path = pathOf(address);
        // Being known to BlueZ is not enough: the device must be reported as a headset. `reported`
        // is emptied when the bus goes, so past this test there is a bus to call.
        if (path == nullptr || !reported.contains(*path)) {
            answer(std::move(done), {}, {kUnknownObject, "No paired headset " + address});
            return;
        }
        // A second open would overwrite the first one's handler or be lost, so it is refused while
        // the first is waiting.
        if (pending.contains(*path)) {
            answer(std::move(done), {}, {"org.bluez.Error.InProgress", "Already connecting"});
            return;
        }
        sd_bus_slot* slot = nullptr;
        const int r = sd_bus_call_method_async(bus, &slot, kBluez, path->c_str(), kDeviceInterface,
                                               "ConnectProfile", &State::onConnected, this, "s",
                                               std::string(kSerialPortUuid).c_str());
        if (r < 0) {
            answer(std::move(done), {},
                   {"org.freedesktop.DBus.Error.Disconnected", "No system bus: " + errnoText(r)});
            return;
        }
        // Storing it after the call is early enough, because answers are handled only inside
        // pump(), never during the call itself.
        pending.emplace(*path, Pending{std::move(done), Slot(slot)});
        // The new call changes what sd-bus waits for, both on the descriptor and in time, so the
        // waits have to be set again.
        schedulePump();
    }

    // Ends the stream first and then asks BlueZ to drop the profile connection, which is only
    // possible while the device is still known.
    void close(const std::string& address, UniqueFd socket) {
        if (socket) {
            ::shutdown(socket.get(), SHUT_RDWR);
            socket.reset();
        }
        const std::string* path = pathOf(address);
        if (path == nullptr || bus == nullptr) {
            return;
        }
        // Cancels an open that is still waiting; its handler is not called. Should the stream
        // arrive afterwards, onNewConnection finds no entry and rejects it.
        pending.erase(*path);
        // With no slot requested, sd-bus keeps the call itself until the answer comes;
        // onDisconnected merely logs it.
        const int r = sd_bus_call_method_async(
            bus, nullptr, kBluez, path->c_str(), kDeviceInterface, "DisconnectProfile",
            &State::onDisconnected, this, "s", std::string(kSerialPortUuid).c_str());
        if (r < 0) {
            logDebug("Cannot ask BlueZ to disconnect " + address + ": " + errnoText(r));
        }
        schedulePump();
    }

    // Runs what the bus has for us, then waits for it on the loop again.
    void pump() {
        // Lowered first, so that handlers run from here can queue another round.
        pumpQueued = false;
        if (bus == nullptr) {
            return;
        }
        int r = 0;
        int rounds = 0;
        // sd_bus_process gives more than 0 after doing some work, 0 when nothing is left and a
        // negative value on error. When the 64 rounds are used up the loop ends on the count, and
        // r keeps its last positive value.
        while (rounds++ < kMessagesPerRound && (r = sd_bus_process(bus, nullptr)) > 0) {
        }
        if (r < 0) {
            log(LogLevel::Warning, "The system bus went away (" + errnoText(r) +
                                       "): Bluetooth headsets are no longer followed");
            // Has to come before teardown(), which drops waiting opens without an answer; here
            // each gets its error first.
            forgetBluez({"org.freedesktop.DBus.Error.Disconnected", "The system bus went away"});
            teardown();
            return;
        }
        // More may be waiting, so another round is posted behind the loop's other work. No wait is
        // needed until the bus has run dry.
        if (r > 0) {
            schedulePump();
            return;
        }
        arm();
    }

    // Several calls in a row lead to a single pump().
    void schedulePump() {
        if (pumpQueued || bus == nullptr) {
            return;
        }
        pumpQueued = true;
        loop.post([weak = weak_from_this()] {
            if (const auto self = weak.lock()) {
                self->pump();
            }
        });
    }

    // What sd-bus waits for can change with each round, so the old waits are cancelled and set
    // anew. Without the cancel they would pile up.
    void arm() {
        descriptor->cancel();
        timer.cancel();
        // The weak pointer keeps a long wait from holding the state alive. Cancelled waits also
        // arrive here, with operation_aborted, and must not pump.
        auto woken = [weak = weak_from_this()](const std::error_code& error) {
            const auto self = weak.lock();
            if (self && error != asio::error::operation_aborted) {
                self->pump();
            }
        };
        // A set of poll flags, or a negative value on error, in which case neither wait is
        // started. If both are, the first to fire leads to a new arm(), which cancels the other.
        const int events = sd_bus_get_events(bus);
        if (events > 0 && (events & POLLIN) != 0) {
            descriptor->async_wait(asio::posix::stream_descriptor::wait_read, woken);
        }
        if (events > 0 && (events & POLLOUT) != 0) {
            descriptor->async_wait(asio::posix::stream_descriptor::wait_write, woken);
        }
        std::uint64_t deadline = 0;
        // UINT64_MAX means sd-bus has no time-out running. Otherwise the value is a point in time
        // in microseconds, not a span; one already past fires at once.
        if (sd_bus_get_timeout(bus, &deadline) >= 0 && deadline != UINT64_MAX) {
            // sd-bus gives CLOCK_MONOTONIC, the clock of std::chrono::steady_clock here.
            timer.expires_at(std::chrono::steady_clock::time_point(
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::microseconds(deadline))));
            timer.async_wait(woken);
        }
    }

    // Can be called twice, as happens when the bus was lost before the object is destroyed: each
    // step copes with what is already gone. The slots go before the bus they belong to.
    void teardown() {
        timer.cancel();
        if (descriptor) {
            descriptor->cancel();
            descriptor->release(); // sd-bus closes its own descriptor
            descriptor.reset();
        }
        // Drops waiting opens without calling their handlers; whoever needs them answered calls
        // forgetBluez() first.
        pending.clear();
        listCall.reset();
        registerCall.reset();
        matches.clear();
        profileObject.reset();
        if (bus != nullptr) {
            // No flush: it would wait for the bus, and BlueZ drops what was ours when the
            // connection goes.
            sd_bus_close_unref(bus);
            bus = nullptr;
        }
    }

    // The pointer is the `this` given to sd-bus with each match, call and object.
    static State& of(void* userdata) { return *static_cast<State*>(userdata); }

    // Serves all three matches and tells the signals apart by interface and member. What matches
    // none of them is ignored.
    static int onSignal(sd_bus_message* message, void* userdata, sd_bus_error*) {
        State& self = of(userdata);
        if (sd_bus_message_is_signal(message, "org.freedesktop.DBus", "NameOwnerChanged")) {
            const char* name = nullptr;
            const char* oldOwner = nullptr;
            const char* newOwner = nullptr;
            if (sd_bus_message_read(message, "sss", &name, &oldOwner, &newOwner) >= 0 &&
                std::string_view(name) == kBluez) {
                // The new owner is an empty string when BlueZ leaves the bus.
                self.onBluezOwner(newOwner);
            }
        } else if (sd_bus_message_is_signal(message, "org.freedesktop.DBus.ObjectManager",
                                            "InterfacesAdded")) {
            self.onInterfacesAdded(message);
        } else if (sd_bus_message_is_signal(message, "org.freedesktop.DBus.ObjectManager",
                                            "InterfacesRemoved")) {
            self.onInterfacesRemoved(message);
        } else if (sd_bus_message_is_signal(message, "org.freedesktop.DBus.Properties",
                                            "PropertiesChanged")) {
            self.onPropertiesChanged(message);
        }
        return 0;
    }

    static int onListed(sd_bus_message* reply, void* userdata, sd_bus_error*) {
        State& self = of(userdata);
        // The call is answered, so its slot is no longer needed. Done before the reply is used,
        // because handling it may start further calls.
        self.listCall.reset();
        if (!sd_bus_message_is_method_error(reply, nullptr)) {
            self.onListedObjects(reply);
            return 0;
        }
        self.tellListed();
        const auto error = errorOf(reply);
        // Both errors mean that nobody owns the name org.bluez, which is normal on a machine
        // without BlueZ, so it is logged once and not as a warning. When BlueZ starts,
        // onBluezOwner() asks again.
        if (error.name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
            error.name == "org.freedesktop.DBus.Error.NameHasNoOwner") {
            if (!self.saidNoBluez) {
                self.saidNoBluez = true;
                log("No BlueZ on the system bus (" + error.message +
                    "): Bluetooth headsets are looked for once it starts");
            }
        } else {
            log(LogLevel::Warning,
                "BlueZ did not list its devices (" + error.name + ": " + error.message + ")");
        }
        return 0;
    }

    static int onRegistered(sd_bus_message* reply, void* userdata, sd_bus_error*) {
        State& self = of(userdata);
        self.registerCall.reset();
        // AlreadyExists is taken as success.
        if (sd_bus_message_is_method_error(reply, nullptr) &&
            !sd_bus_message_is_method_error(reply, "org.bluez.Error.AlreadyExists")) {
            const auto error = errorOf(reply);
            log(LogLevel::Warning, "BlueZ refused the serial port profile (" + error.name + ": " +
                                       error.message + "): Bluetooth headsets cannot be opened");
            return 0;
        }
        logDebug("The serial port profile is registered with BlueZ");
        return 0;
    }

    static int onConnected(sd_bus_message* reply, void* userdata, sd_bus_error*) {
        State& self = of(userdata);
        // All opens share this handler and the same userdata, so the slot being served tells which
        // open the answer belongs to.
        sd_bus_slot* current = sd_bus_get_current_slot(sd_bus_message_get_bus(reply));
        const auto it =
            std::find_if(self.pending.begin(), self.pending.end(), [current](const auto& entry) {
                return entry.second.call.get() == current;
            });
        // The open is no longer waiting, so there is nobody to answer.
        if (it == self.pending.end()) {
            return 0;
        }
        if (sd_bus_message_is_method_error(reply, nullptr)) {
            // Moved out before the erase, which destroys the entry holding it.
            auto done = std::move(it->second.done);
            self.pending.erase(it);
            self.answer(std::move(done), {}, errorOf(reply));
        }
        // A success without the stream: BlueZ calls NewConnection before it answers, so the
        // stream is on its way; the open stays pending for it.
        return 0;
    }

    static int onDisconnected(sd_bus_message* reply, void*, sd_bus_error*) {
        if (sd_bus_message_is_method_error(reply, nullptr)) {
            const auto error = errorOf(reply);
            logDebug("BlueZ did not disconnect the serial port profile (" + error.name + ": " +
                     error.message + ")");
        }
        return 0;
    }

    // Takes the stream BlueZ hands over for an open. The sender is checked before the message is
    // read, and a connection is accepted only for a path that has an entry in `pending`.
    static int onNewConnection(sd_bus_message* call, void* userdata, sd_bus_error*) {
        State& self = of(userdata);
        if (!self.fromBluez(call)) {
            return sd_bus_reply_method_errorf(call, kAccessDenied, "Only BlueZ may connect");
        }
        const char* path = nullptr;
        int fd = -1;
        // When a method handler returns a negative value, sd-bus sends the caller an error reply
        // made from it.
        if (const int r = sd_bus_message_read(call, "oh", &path, &fd); r < 0) {
            return r;
        }
        const auto it = self.pending.find(path);
        if (it == self.pending.end()) {
            // Not asked for (or no longer): BlueZ closes the connection at this answer.
            return sd_bus_reply_method_errorf(call, "org.bluez.Error.Rejected",
                                              "No connection was asked for");
        }
        // The message owns its descriptor; the caller gets a copy of its own.
        UniqueFd socket(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
        if (!socket) {
            return sd_bus_reply_method_errorf(call, "org.bluez.Error.Rejected",
                                              "Cannot take the connection: %s",
                                              std::strerror(errno));
        }
        auto done = std::move(it->second.done);
        // Erasing the entry also drops the ConnectProfile call, whose answer is no longer needed
        // now that the stream is here.
        self.pending.erase(it);
        // Only posted, so BlueZ gets its reply before the handler starts to use the stream.
        self.answer(std::move(done), std::move(socket), {});
        return sd_bus_reply_method_return(call, "");
    }

    static int onRequestDisconnection(sd_bus_message* call, void* userdata, sd_bus_error*) {
        State& self = of(userdata);
        if (!self.fromBluez(call)) {
            return sd_bus_reply_method_errorf(call, kAccessDenied, "Only BlueZ may disconnect");
        }
        const char* path = nullptr;
        if (const int r = sd_bus_message_read(call, "o", &path); r < 0) {
            return r;
        }
        // Nothing is closed here; the callback is told which headset is meant. A path that is not
        // a reported headset still gets a plain success.
        if (const auto it = self.reported.find(path); it != self.reported.end()) {
            self.notify([self = self.shared_from_this(), headset = it->second] {
                if (self->callbacks.disconnectRequested) {
                    self->callbacks.disconnectRequested(headset);
                }
            });
        }
        return sd_bus_reply_method_return(call, "");
    }

    // Only noted. The profile is registered again after the next listing.
    static int onRelease(sd_bus_message* call, void* userdata, sd_bus_error*) {
        State& self = of(userdata);
        if (!self.fromBluez(call)) {
            return sd_bus_reply_method_errorf(call, kAccessDenied, "Only BlueZ may release");
        }
        logDebug("BlueZ released the serial port profile");
        return sd_bus_reply_method_return(call, "");
    }
};

// With no configured names, a device counts as a headset by its own name alone.
BluetoothHeadsets::BluetoothHeadsets(Callbacks callbacks, EventLoop& loop)
    : BluetoothHeadsets(std::move(callbacks), Naming{}, loop) {}

BluetoothHeadsets::BluetoothHeadsets(Callbacks callbacks, Naming naming, EventLoop& loop)
    : state_(std::make_shared<State>(std::move(callbacks), std::move(naming), loop)) {
    // Not done in State's constructor, because shared_from_this() works only once the shared_ptr
    // exists.
    state_->start();
}

BluetoothHeadsets::~BluetoothHeadsets() {
    // Set before the teardown, since tasks already posted can hold the state beyond this point and
    // must find it closed. Opens still waiting get no answer.
    state_->closed = true;
    state_->teardown();
}

// Ordered by object path. `reported` changes at once while the callbacks are posted, so this can
// already show a headset whose `appeared` has not run yet.
std::vector<BluetoothHeadset> BluetoothHeadsets::headsets() const {
    std::vector<BluetoothHeadset> result;
    for (const auto& entry : state_->reported) {
        result.push_back(entry.second);
    }
    return result;
}

void BluetoothHeadsets::open(const std::string& address, OpenHandler done) {
    state_->open(address, std::move(done));
}

void BluetoothHeadsets::close(const std::string& address, UniqueFd socket) {
    state_->close(address, std::move(socket));
}

// Stricter than isCandidateName: "LumoPulse" must be the whole name, while "LumoPulseMobile" may
// stand anywhere in it. "LumoPulse 2" is therefore refused.
bool BluetoothHeadsets::isConnectedName(std::string_view name) {
    return HeadsetLink::isCandidateName(name) &&
           (name == "LumoPulse" || name.find("LumoPulseMobile") != std::string_view::npos);
}

} // namespace vantrel
