/*
 * Starts a dbus-daemon for one test and stops it with the object. The constructor writes a config
 * that listens on a socket in its own temporary folder, forks the daemon and waits for the address
 * it prints through a pipe, the sign that clients can connect. A daemon that exits early closes
 * the pipe, so the failure shows without waiting out the deadline. The destructor sends SIGTERM
 * and reaps the child.
 */
#include "support/PrivateBus.h"

#include "platform/UniqueFd.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace vantrel::test {

using namespace std::chrono_literals;

PrivateBus::PrivateBus() {
    const auto socket = dir_.path() / "system_bus_socket";
    address_ = "unix:path=" + socket.string();
    const auto config = dir_.path() / "bus.conf";
    // The temporary stream closes at the end of this statement, so the file is written out before
    // the daemon reads it.
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                             "Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>system</type><listen>"
                          << address_
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
                             "<allow own=\"*\"/>"
                             "</policy></busconfig>\n";
    // The daemon prints its address once it accepts connections: before that, its socket may
    // be there and refuse them.
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        throw std::runtime_error("no pipe for the private bus daemon");
    }
    vantrel::UniqueFd readEnd(ready[0]);
    vantrel::UniqueFd writeEnd(ready[1]);
    // Made before the fork: the child of a process with threads may not allocate.
    const std::string option = "--config-file=" + config.string();
    daemon_ = ::fork();
    // --nofork keeps the daemon in this process, so daemon_ is the pid to stop. If exec fails,
    // _exit ends the child without running exit handlers inherited from the parent.
    if (daemon_ == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::dup2(null, 2);
        if (writeEnd.get() == 3) {
            ::fcntl(3, F_SETFD, 0); // dup2 onto itself would keep close-on-exec
        } else {
            ::dup2(writeEnd.get(), 3);
        }
        ::execlp("dbus-daemon", "dbus-daemon", option.c_str(), "--nofork", "--nopidfile",
                 "--print-address=3", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // While the parent held a write end, read would never report end of file.
    writeEnd.reset();
    std::string printed;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (printed.find('\n') == std::string::npos && daemon_ > 0 &&
           std::chrono::steady_clock::now() < deadline) {
        pollfd readable{readEnd.get(), POLLIN, 0};
        // Waits in slices of 1 s, so the deadline is checked even when nothing arrives.
        if (::poll(&readable, 1, 1000) <= 0) {
            continue;
        }
        char buffer[256];
        const auto n = ::read(readEnd.get(), buffer, sizeof buffer);
        if (n <= 0) {
            break; // the daemon ended
        }
        printed.append(buffer, static_cast<std::size_t>(n));
    }
    if (printed.find('\n') == std::string::npos) {
        // A failed fork leaves -1 here, and kill with -1 would signal all processes it may reach.
        if (daemon_ > 0) {
            ::kill(daemon_, SIGTERM);
            ::waitpid(daemon_, nullptr, 0);
        }
        daemon_ = -1;
        throw std::runtime_error("the private bus daemon did not start");
    }
}

PrivateBus::~PrivateBus() {
    if (daemon_ > 0) {
        ::kill(daemon_, SIGTERM);
        ::waitpid(daemon_, nullptr, 0);
    }
}

} // namespace vantrel::test
