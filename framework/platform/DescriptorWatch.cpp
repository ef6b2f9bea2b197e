#include "platform/DescriptorWatch.h"

#include <asio/dispatch.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <sys/inotify.h>
#include <unistd.h>

namespace vantrel {

// Touched on the loop only, but for the descriptor's assignment before its first wait.
struct DescriptorWatch::State : std::enable_shared_from_this<DescriptorWatch::State> {
    explicit State(asio::io_context& context) : descriptor(context), timer(context) {}

    asio::posix::stream_descriptor descriptor;
    asio::steady_timer timer;
    Handler onReadable;
    bool stopped = false;

    void wait() {
        descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                              [self = shared_from_this()](const std::error_code& error) {
                                  if (error || self->stopped) {
                                      return;
                                  }
                                  self->onReadable(self->descriptor.native_handle());
                                  if (!self->stopped) {
                                      self->wait();
                                  }
                              });
    }

    void close() {
        stopped = true;
        std::error_code ignored;
        timer.cancel();
        descriptor.close(ignored);
    }
};

DescriptorWatch::DescriptorWatch(EventLoop& loop)
    : loop_(loop), state_(std::make_shared<State>(loop.context())) {}

DescriptorWatch::~DescriptorWatch() {
    stop();
}

std::error_code DescriptorWatch::start(UniqueFd fd, Handler onReadable) {
    std::error_code error;
    state_->onReadable = std::move(onReadable);
    state_->descriptor.assign(fd.get(), error);
    if (error) {
        return error;
    }
    fd.release();
    asio::post(loop_.context(), [state = state_] {
        if (!state->stopped) {
            state->wait();
        }
    });
    return {};
}

void DescriptorWatch::after(std::chrono::steady_clock::duration delay, std::function<void()> task) {
    asio::dispatch(loop_.context(), [state = state_, delay, task = std::move(task)] {
        if (state->stopped) {
            return;
        }
        state->timer.expires_after(delay);
        state->timer.async_wait([state, task](const std::error_code& error) {
            if (!error && !state->stopped) {
                task();
            }
        });
    });
}

void DescriptorWatch::stop() {
    loop_.runAndWait([state = state_] { state->close(); });
}

std::vector<InotifyEvent> readInotifyEvents(int fd) {
    std::vector<InotifyEvent> events;
    alignas(inotify_event) char buffer[8192];
    for (;;) {
        const ssize_t length = ::read(fd, buffer, sizeof buffer);
        if (length <= 0) {
            return events;
        }
        for (ssize_t offset = 0; offset < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            events.push_back({event->wd, event->mask,
                              event->len > 0 ? std::string(event->name) : std::string()});
        }
    }
}

} // namespace vantrel
