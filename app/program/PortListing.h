#pragma once

#include "bluetooth/BluetoothHeadsets.h"
#include "coordinator/FrontEnd.h"
#include "program/CommandLine.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace relay {

/// One serial device as --list-ports and the preferences' Headset page show it.
struct ListedPort {
    std::string name;           ///< the headset name (the node tty.<name>); "" for an unnamed port
    std::filesystem::path path; ///< the device, or the unnamed port's entry
    std::string target;         ///< where an unnamed port's link points ("" when no link)
    bool named = false;         ///< given with --device NAME=PATH (or relay.conf's device)
    std::string mark;           ///< what the relay does with it, "" when nothing (English)
    HeadsetPortsView::Role role = HeadsetPortsView::Role::None; ///< the same, for a page
};

/// The serial devices the relay sees with `options`: the headset nodes, and the ports that
/// have no headset name yet (USB and Bluetooth adapters under their kernel and by-id names).
struct PortListing {
    std::error_code unreadable;        ///< the device directory could not be read
    std::vector<ListedPort> headsets;  ///< tty.<Name> nodes, then the --device ones
    std::vector<ListedPort> bluetooth; ///< the paired Bluetooth headsets (bluetoothDevices())
    std::vector<ListedPort> unnamed;   ///< ports without a headset name, sorted
    bool pinnedThere = false;          ///< the --headset pin is among `headsets`
};

/// Lists what `options` let the relay see now; reads the device directory, opens nothing.
/// The Bluetooth headsets are those vantrel::bluetoothDevices() holds.
PortListing listSerialPorts(const RelayOptions& options);
/// The Bluetooth headsets `options` name by address (--device NAME=bluetooth:ADDRESS).
vantrel::BluetoothHeadsets::Naming bluetoothNaming(const RelayOptions& options);
/// Asks BlueZ on the system bus once for its paired headsets and keeps them as
/// vantrel::bluetoothDevices(), for a program that does not follow BlueZ (--list-ports); waits
/// for BlueZ's answer. Without a bus or BlueZ one line goes to the log and none are kept.
void lookUpBluetoothHeadsets(const RelayOptions& options);

/// A headset node's line: "tty.<Name>  PATH", " (--device)" for a named one, then its mark.
std::string headsetLine(const ListedPort& port);
/// An unnamed port's line: its entry, and where a link points.
std::string unnamedLine(const ListedPort& port);
/// Every line of `listing`: the headset nodes, then the unnamed ports.
std::vector<std::string> listingLines(const PortListing& listing);

/// Where the port the relay opens is chosen, in English: the --headset pin or a --device
/// name with the relay.conf line or the command line that gave it, else any headset found
/// in the device directory.
std::string portChoiceOrigin(const RelayOptions& options);

/// What the Headset page shows for `options` (all but the port in use): how the port is
/// chosen and where, and each serial device with what choosing it stores. A choice the
/// command line makes wins over relay.conf: then `commandLine` names its option.
HeadsetPortsView headsetPortsView(const RelayOptions& options);

} // namespace relay
