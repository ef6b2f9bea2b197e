#include "program/SleepWatcher.h"

#include "platform/DescriptorWatch.h"
#include "platform/Log.h"
#include "platform/UniqueFd.h"

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <systemd/sd-bus.h>

namespace relay {
namespace {

constexpr const char* kLogindService = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";

std::string errnoText(int negativeErrno) {
    return std::strerror(-negativeErrno);
}

} // namespace

// Lives on the loop: every member but the handlers and the queue is touched there alone.
struct SleepWatcher::State : std::enable_shared_from_this<SleepWatcher::State> {
    State(vantrel::Executor& queue, Handler sleep, Handler wake, asio::io_context& context)
        : mainQueue(queue), willSleep(std::move(sleep)), didWake(std::move(wake)),
          descriptor(context), timer(context) {}

    vantrel::Executor& mainQueue;
    const Handler willSleep;
    const Handler didWake;

    sd_bus* bus = nullptr;
    sd_bus_slot* match = nullptr;
    asio::posix::stream_descriptor descriptor; ///< the bus's own descriptor, never closed here
    asio::steady_timer timer;                  ///< the bus's next timeout
    bool reading = false;                      ///< a wait for input is armed
    bool writing = false;                      ///< a wait for output room is armed
    bool closed = false;                       ///< left the bus, or never reached it
    bool giveUp = false; ///< a callback found the bus of no use: leave it once it returns

    vantrel::UniqueFd inhibitor;
    bool asking = false;   ///< an Inhibit call waits for its answer
    bool sleeping = false; ///< between PrepareForSleep(true) and (false)

    void open() {
        int r = sd_bus_open_system(&bus);
        if (r < 0) {
            bus = nullptr;
            closed = true;
            vantrel::log("No system bus (" + errnoText(r) + "): sleep and wake are not followed");
            return;
        }
        r = sd_bus_match_signal_async(bus, &match, kLogindService, kLogindPath, kLogindManager,
                                      "PrepareForSleep", &State::onPrepareForSleep,
                                      &State::onMatchInstalled, this);
        if (r < 0) {
            vantrel::log("Cannot follow sleep and wake on the system bus (" + errnoText(r) +
                         "): sleep and wake are not followed");
            close();
            return;
        }
        std::error_code error;
        descriptor.assign(sd_bus_get_fd(bus), error);
        if (error) {
            vantrel::log(vantrel::LogLevel::Warning, "Cannot wait on the system bus (" +
                                                         error.message() +
                                                         "): sleep and wake are not followed");
            close();
            return;
        }
        takeInhibitor();
        process();
    }

    void close() {
        closed = true;
        timer.cancel();
        if (descriptor.is_open()) {
            std::error_code ignored;
            descriptor.cancel(ignored);
            descriptor.release(); // sd-bus closes it
        }
        match = sd_bus_slot_unref(match);
        if (bus != nullptr) {
            bus = sd_bus_flush_close_unref(bus);
        }
        inhibitor.reset();
    }

    // Runs what the bus has ready, then waits for what it asks for next.
    void process() {
        int r = 0;
        do {
            r = sd_bus_process(bus, nullptr);
        } while (r > 0 && !giveUp);
        if (giveUp) {
            close();
            return;
        }
        const int events = r < 0 ? r : sd_bus_get_events(bus);
        if (events < 0) {
            vantrel::log(vantrel::LogLevel::Warning,
                         "The system bus went away (" + errnoText(events) +
                             "): sleep and wake are no longer followed");
            close();
            return;
        }
        arm(events);
    }

    // One wait of each kind at a time: `armed` is the flag of the kind.
    void waitFor(asio::posix::stream_descriptor::wait_type kind, bool State::*armed) {
        if (this->*armed) {
            return;
        }
        this->*armed = true;
        descriptor.async_wait(kind, [self = shared_from_this(), armed](const std::error_code& e) {
            (*self).*armed = false;
            if (!e && !self->closed) {
                self->process();
            }
        });
    }

    // Waits for what the bus asks for next (`events`, as sd_bus_get_events gives them).
    void arm(int events) {
        if ((events & POLLIN) != 0) {
            waitFor(asio::posix::stream_descriptor::wait_read, &State::reading);
        }
        if ((events & POLLOUT) != 0) {
            waitFor(asio::posix::stream_descriptor::wait_write, &State::writing);
        }
        std::uint64_t usec = 0;
        if (sd_bus_get_timeout(bus, &usec) > 0 && usec != UINT64_MAX) {
            // An absolute time on CLOCK_MONOTONIC, the steady clock's.
            timer.expires_at(std::chrono::steady_clock::time_point(
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::microseconds(usec))));
            timer.async_wait([self = shared_from_this()](const std::error_code& error) {
                if (!error && !self->closed) {
                    self->process();
                }
            });
        } else {
            timer.cancel();
        }
    }

    // Asks logind for a delay inhibitor for sleep, unless one is held or asked for.
    void takeInhibitor() {
        if (inhibitor || asking) {
            return;
        }
        const int r = sd_bus_call_method_async(bus, nullptr, kLogindService, kLogindPath,
                                               kLogindManager, "Inhibit", &State::onInhibitReply,
                                               this, "ssss", "sleep", "Vantrel Relay",
                                               "Closing the headset port before sleep", "delay");
        if (r < 0) {
            vantrel::log(vantrel::LogLevel::Warning,
                         std::string("No sleep inhibitor from logind: ") + errnoText(r));
            return;
        }
        asking = true;
    }

    void inhibitReply(sd_bus_message* reply) {
        asking = false;
        if (const sd_bus_error* error = sd_bus_message_get_error(reply)) {
            vantrel::log(vantrel::LogLevel::Warning,
                         std::string("No sleep inhibitor from logind: ") +
                             (error->message != nullptr
                                  ? error->message
                                  : errnoText(-sd_bus_message_get_errno(reply)).c_str()));
            return;
        }
        int fd = -1;
        if (sd_bus_message_read(reply, "h", &fd) >= 0) {
            // The message owns its descriptor; keep a copy of our own.
            inhibitor.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
        }
        if (!inhibitor) {
            vantrel::log(vantrel::LogLevel::Warning, "No sleep inhibitor from logind: bad reply");
        } else if (sleeping) {
            inhibitor.reset(); // asked before the sleep began: holding it now would delay it
        }
    }

    // PrepareForSleep(true) before a sleep, (false) after the wake.
    void prepareForSleep(bool goingToSleep) {
        sleeping = goingToSleep;
        if (goingToSleep) {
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
            takeInhibitor();
        }
    }

    static int onPrepareForSleep(sd_bus_message* message, void* userdata, sd_bus_error*) {
        int sleeping = 0;
        if (sd_bus_message_read(message, "b", &sleeping) >= 0) {
            static_cast<State*>(userdata)->prepareForSleep(sleeping != 0);
        }
        // Zero lets sd-bus offer the message to further handlers; one without a boolean is
        // dropped.
        return 0;
    }

    static int onMatchInstalled(sd_bus_message* reply, void* userdata, sd_bus_error*) {
        auto* self = static_cast<State*>(userdata);
        if (sd_bus_message_is_method_error(reply, nullptr) != 0) {
            vantrel::log("Cannot follow sleep and wake on the system bus (" +
                         errnoText(-sd_bus_message_get_errno(reply)) +
                         "): sleep and wake are not followed");
            self->giveUp = true;
        }
        return 0;
    }

    static int onInhibitReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
        static_cast<State*>(userdata)->inhibitReply(reply);
        return 0;
    }
};

SleepWatcher::SleepWatcher(vantrel::Executor& mainQueue, Handler willSleep, Handler didWake,
                           vantrel::EventLoop& loop)
    : loop_(loop), state_(std::make_shared<State>(mainQueue, std::move(willSleep),
                                                  std::move(didWake), loop.context())) {}

SleepWatcher::~SleepWatcher() {
    loop_.runAndWait([state = state_] { state->close(); });
}

void SleepWatcher::start() {
    asio::post(loop_.context(), [state = state_] {
        if (!state->closed) {
            state->open();
        }
    });
}

} // namespace relay
