#include "program/SleepWatcher.h"

#include "platform/Log.h"
#include "platform/UniqueFd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>

namespace relay {
namespace {

constexpr const char* kLogindService = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";

std::string errnoText(int negativeErrno) {
    return std::strerror(-negativeErrno);
}

// Owns an sd-bus object for the scope of the thread.
struct BusDeleter {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct SlotDeleter {
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};

} // namespace

struct SleepWatcher::State {
    State(vantrel::Executor& queue, Handler sleep, Handler wake)
        : mainQueue(queue), willSleep(std::move(sleep)), didWake(std::move(wake)) {}

    vantrel::Executor& mainQueue;
    const Handler willSleep;
    const Handler didWake;
    vantrel::UniqueFd stopEvent{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};

    // Only the bus thread touches these.
    vantrel::UniqueFd inhibitor;
    bool wantInhibitor = true;

    // Asks logind for a delay inhibitor for sleep, unless one is held.
    void takeInhibitor(sd_bus* bus) {
        wantInhibitor = false;
        if (inhibitor) {
            return;
        }
        sd_bus_error error{}; // empty, as SD_BUS_ERROR_NULL (a C compound literal)
        sd_bus_message* reply = nullptr;
        int r = sd_bus_call_method(bus, kLogindService, kLogindPath, kLogindManager, "Inhibit",
                                   &error, &reply, "ssss", "sleep", "Vantrel Relay",
                                   "Closing the headset port before sleep", "delay");
        if (r < 0) {
            vantrel::log(vantrel::LogLevel::Warning,
                         std::string("No sleep inhibitor from logind: ") +
                             (error.message != nullptr ? error.message : errnoText(r).c_str()));
            sd_bus_error_free(&error);
            return;
        }
        int fd = -1;
        r = sd_bus_message_read(reply, "h", &fd);
        if (r >= 0) {
            // The message owns its descriptor; keep a copy of our own.
            inhibitor.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
        }
        sd_bus_message_unref(reply);
        if (!inhibitor) {
            vantrel::log(vantrel::LogLevel::Warning, "No sleep inhibitor from logind: bad reply");
        }
    }

    // PrepareForSleep(true) before a sleep, (false) after the wake.
    void prepareForSleep(bool sleeping) {
        if (sleeping) {
            vantrel::log("The system is going to sleep: closing the headset port");
            // The inhibitor travels with the task and is closed once the port is.
            auto held = std::make_shared<vantrel::UniqueFd>(std::move(inhibitor));
            mainQueue.post([handler = willSleep, held] {
                handler();
                held->reset();
            });
        } else {
            vantrel::log("The system woke up: reopening the headset port");
            mainQueue.post(didWake);
            wantInhibitor = true;
        }
    }

    static int onPrepareForSleep(sd_bus_message* message, void* userdata, sd_bus_error*) {
        int sleeping = 0;
        if (sd_bus_message_read(message, "b", &sleeping) >= 0) {
            static_cast<State*>(userdata)->prepareForSleep(sleeping != 0);
        }
        return 0;
    }

    // Until stopped: a thread that ended on its own would be left unjoined at _exit.
    void waitForStop() const {
        pollfd stop{stopEvent.get(), POLLIN, 0};
        while (::poll(&stop, 1, -1) < 0 && errno == EINTR) {
        }
    }

    void run() {
        follow();
        waitForStop();
    }

    void follow() {
        sd_bus* rawBus = nullptr;
        int r = sd_bus_open_system(&rawBus);
        if (r < 0) {
            vantrel::log("No system bus (" + errnoText(r) + "): sleep and wake are not followed");
            return;
        }
        std::unique_ptr<sd_bus, BusDeleter> bus(rawBus);
        sd_bus_slot* rawSlot = nullptr;
        r = sd_bus_match_signal(bus.get(), &rawSlot, kLogindService, kLogindPath, kLogindManager,
                                "PrepareForSleep", &State::onPrepareForSleep, this);
        if (r < 0) {
            vantrel::log("Cannot follow sleep and wake on the system bus (" + errnoText(r) +
                         "): sleep and wake are not followed");
            return;
        }
        std::unique_ptr<sd_bus_slot, SlotDeleter> slot(rawSlot);
        for (;;) {
            do {
                r = sd_bus_process(bus.get(), nullptr);
            } while (r > 0);
            if (r < 0) {
                vantrel::log(vantrel::LogLevel::Warning,
                             "The system bus went away (" + errnoText(r) +
                                 "): sleep and wake are no longer followed");
                return;
            }
            if (wantInhibitor) {
                takeInhibitor(bus.get());
                continue; // the call may have queued signals
            }
            std::uint64_t timeoutUs = 0;
            int timeoutMs = -1;
            if (sd_bus_get_timeout(bus.get(), &timeoutUs) > 0 && timeoutUs != UINT64_MAX) {
                timeoutMs = 1000; // a pending timeout: look again soon
            }
            pollfd fds[2] = {
                {sd_bus_get_fd(bus.get()), static_cast<short>(sd_bus_get_events(bus.get())), 0},
                {stopEvent.get(), POLLIN, 0}};
            if (::poll(fds, 2, timeoutMs) < 0 && errno != EINTR) {
                return;
            }
            if (fds[1].revents != 0) {
                return; // stopped
            }
        }
    }
};

SleepWatcher::SleepWatcher(vantrel::Executor& mainQueue, Handler willSleep, Handler didWake)
    : state_(std::make_shared<State>(mainQueue, std::move(willSleep), std::move(didWake))) {}

SleepWatcher::~SleepWatcher() {
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(state_->stopEvent.get(), &one, sizeof one);
        thread_.join();
    }
}

void SleepWatcher::start() {
    // Like a missing system bus, a missing thread costs only the following of sleep and wake.
    if (const auto error = thread_.start("sleep watcher", [state = state_] { state->run(); })) {
        vantrel::log(vantrel::LogLevel::Warning, "Cannot start the sleep watcher thread (" +
                                                     error.message() +
                                                     "): sleep and wake are not followed");
    }
}

} // namespace relay
