/*
 * Answers login1 Inhibit calls on a bus and emits PrepareForSleep, with one thread doing all the
 * bus work. Each Inhibit call gets the write end of a fresh pipe while the read end stays here, so
 * a hang-up on the read end shows that the lock was dropped. Other threads never touch the bus:
 * they queue signals and read results under the mutex that the Inhibit handler also takes.
 */
#include "FakeLogind.h"

#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <systemd/sd-bus.h>
#include <unistd.h>

namespace relay::e2e {
namespace {

using namespace std::chrono_literals;

struct InhibitContext {
    std::atomic<int>* calls;
    std::mutex* mutex;
    std::vector<int>* readEnds;
    std::string* last;
};

int onInhibit(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto* context = static_cast<InhibitContext*>(userdata);
    const char* what = nullptr;
    const char* who = nullptr;
    const char* why = nullptr;
    const char* mode = nullptr;
    int r = sd_bus_message_read(message, "ssss", &what, &who, &why, &mode);
    if (r < 0) {
        return r;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return -errno;
    }
    r = sd_bus_reply_method_return(message, "h", fds[1]);
    ::close(fds[1]); // the reply carries its own copy
    {
        std::lock_guard guard(*context->mutex);
        context->readEnds->push_back(fds[0]);
        *context->last = std::string(what) + "/" + mode;
    }
    // Counted last, so whoever sees the new count also finds the read end and the what/mode text,
    // such as "sleep/delay", already stored.
    context->calls->fetch_add(1);
    return r;
}

const sd_bus_vtable kManagerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Inhibit", "ssss", "h", onInhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("PrepareForSleep", "b", 0), SD_BUS_VTABLE_END};

} // namespace

FakeLogind::FakeLogind() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    thread_ = std::thread([this] { serve(); });
    while (!ready_.load()) {
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("the logind stand-in did not take its name");
        }
        std::this_thread::sleep_for(10ms);
    }
}

FakeLogind::~FakeLogind() {
    stop_.store(true);
    if (thread_.joinable()) {
        thread_.join();
    }
    // Only after the join, since the serving thread may add read ends until it ends.
    for (int fd : inhibitorReadEnds_) {
        ::close(fd);
    }
}

void FakeLogind::serve() {
    sd_bus* bus = nullptr;
    InhibitContext context{&inhibitCalls_, &mutex_, &inhibitorReadEnds_, &lastInhibit_};
    sd_bus_slot* slot = nullptr;
    // Descriptor passing has to be negotiated before the bus starts, and the object is added
    // before the name is requested, so a caller that finds the name also finds the object.
    if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, address().c_str()) < 0 ||
        sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_negotiate_fds(bus, 1) < 0 ||
        sd_bus_start(bus) < 0 ||
        sd_bus_add_object_vtable(bus, &slot, "/org/freedesktop/login1",
                                 "org.freedesktop.login1.Manager", kManagerVtable, &context) < 0 ||
        sd_bus_request_name(bus, "org.freedesktop.login1", 0) < 0) {
        sd_bus_flush_close_unref(bus);
        return;
    }
    ready_.store(true);
    while (!stop_.load()) {
        while (sd_bus_process(bus, nullptr) > 0) {
        }
        std::deque<bool> pending;
        {
            // Taking the whole queue at once keeps its order and leaves the mutex free while
            // signals are sent.
            std::lock_guard guard(mutex_);
            pending.swap(signalsToSend_);
        }
        for (bool sleeping : pending) {
            sd_bus_emit_signal(bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                               "PrepareForSleep", "b", static_cast<int>(sleeping));
        }
        sd_bus_flush(bus);
        // The wait is in microseconds: after at most about 20 ms the loop looks again at the stop
        // flag and the queue.
        sd_bus_wait(bus, 20000);
    }
    sd_bus_slot_unref(slot);
    sd_bus_flush_close_unref(bus);
}

// Prunes as it counts: with two locks granted and one since closed, it closes that read end and
// returns 1. Each pipe still held costs up to 1 ms of polling with the mutex locked.
int FakeLogind::heldInhibitors() {
    std::lock_guard guard(mutex_);
    std::erase_if(inhibitorReadEnds_, [](int fd) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLIN)) != 0) {
            ::close(fd); // every holder closed its end
            return true;
        }
        return false;
    });
    return static_cast<int>(inhibitorReadEnds_.size());
}

std::string FakeLogind::lastInhibit() {
    std::lock_guard guard(mutex_);
    return lastInhibit_;
}

void FakeLogind::prepareForSleep(bool sleeping) {
    std::lock_guard guard(mutex_);
    signalsToSend_.push_back(sleeping);
}

} // namespace relay::e2e
