#include "platform/EventLoop.h"

#include "platform/Log.h"

#include <asio/dispatch.hpp>
#include <asio/post.hpp>

#include <future>
#include <memory>

namespace vantrel {

EventLoop::EventLoop() : work_(asio::make_work_guard(context_)) {}

EventLoop::~EventLoop() {
    stop();
}

void EventLoop::post(Task task) {
    asio::post(context_, [task = std::move(task)] { runHandler(task, "the event loop"); });
}

void EventLoop::dispatch(Task task) {
    asio::dispatch(context_, [task = std::move(task)] { runHandler(task, "the event loop"); });
}

void EventLoop::runAndWait(const std::function<void()>& task) {
    if (runsHere() || context_.stopped()) {
        task();
        return;
    }
    std::promise<void> done;
    asio::post(context_, [&task, &done] {
        try {
            task();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    done.get_future().get();
}

void EventLoop::run() {
    for (;;) {
        try {
            context_.run();
            return;
        } catch (const std::exception& error) {
            // A completion handler of Asio's own let it out; the loop must outlive it.
            log(LogLevel::Error, std::string("The event loop caught: ") + error.what());
        }
    }
}

std::error_code EventLoop::start() {
    return thread_.start("the event loop", [this] { run(); });
}

void EventLoop::stop() {
    work_.reset();
    context_.stop();
    thread_.join();
}

EventLoop& coreLoop() {
    // Never destroyed: objects that live until exit may still queue work on it while the
    // process ends, as the real clock's wake-ups may.
    static EventLoop* const loop = [] {
        auto made = std::make_unique<EventLoop>();
        if (auto error = made->start()) {
            log(LogLevel::Error, "Cannot start the event loop: " + error.message());
        }
        return made.release();
    }();
    return *loop;
}

} // namespace vantrel
