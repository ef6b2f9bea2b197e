/*
 * Wraps a pthread that gets a fixed stack size and reports a failed start as an error code.
 * start() packs the label and the body into a heap object, which run() takes over on the new
 * thread. running_ tells whether handle_ may still be joined or detached, and moving from a Thread
 * clears it there. Destruction, assignment and a new start() each try join() first and detach only
 * if that left the thread running.
 */
#include "platform/Thread.h"

#include "platform/Log.h"

#include <cxxabi.h>
#include <exception>
#include <memory>
#include <utility>

namespace vantrel {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kStack = 2 * 1024 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr std::size_t kStack = 2 * 1024 * 1024;
#else
constexpr std::size_t kStack = 512 * 1024;
#endif
#else
constexpr std::size_t kStack = 512 * 1024;
#endif

/// What a new thread runs: the body, with anything it lets out said instead of ending the
/// process.
struct Start {
    std::string what;
    std::function<void()> body;
};

void* run(void* argument) {
    // Taking ownership first frees the body and its captures on every way out, an unwinding
    // cancellation included.
    std::unique_ptr<Start> start(static_cast<Start*>(argument));
    try {
        start->body();
    } catch (abi::__forced_unwind&) {
        // The catch-all below would otherwise swallow the unwinding, which glibc answers by
        // aborting the process.
        throw; // a cancelled thread must unwind to its end
    } catch (const std::exception& e) {
        log(LogLevel::Error, "The " + start->what + " thread ended on an error: " + e.what());
    } catch (...) {
        log(LogLevel::Error, "The " + start->what + " thread ended on an unknown error");
    }
    return nullptr;
}

} // namespace

const std::size_t Thread::kStackBytes = kStack;

Thread::~Thread() {
    join();
    if (running_) {
        detach(); // the thread itself destroys its handle: it cannot wait for itself
    }
}

Thread::Thread(Thread&& other) noexcept
    : handle_(other.handle_), running_(std::exchange(other.running_, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        join();
        if (running_) {
            detach();
        }
        handle_ = other.handle_;
        running_ = std::exchange(other.running_, false);
    }
    return *this;
}

std::error_code Thread::start(std::string what, std::function<void()> body) noexcept {
    join();
    if (running_) {
        detach();
    }
    std::unique_ptr<Start> start;
    try {
        start = std::make_unique<Start>(Start{std::move(what), std::move(body)});
    } catch (const std::bad_alloc&) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
    pthread_attr_t attributes;
    if (const int error = ::pthread_attr_init(&attributes); error != 0) {
        return {error, std::system_category()};
    }
    int error = ::pthread_attr_setstacksize(&attributes, kStack);
    if (error == 0) {
        // Ownership stays with the unique_ptr until creation has succeeded, so a failure frees the
        // body unrun. The error is the return value, not errno.
        error = ::pthread_create(&handle_, &attributes, run, start.get());
    }
    ::pthread_attr_destroy(&attributes);
    if (error != 0) {
        return {error, std::system_category()};
    }
    // The new thread may have freed the object already; release() only forgets the pointer and
    // does not touch what it points to.
    start.release(); // the thread owns it now
    running_ = true;
    return {};
}

void Thread::join() noexcept {
    // A call from the thread itself leaves running_ set, which is how the destructor, assignment
    // and start() know that they must detach.
    if (!running_ || isCurrent()) {
        return;
    }
    ::pthread_join(handle_, nullptr);
    running_ = false;
}

void Thread::detach() noexcept {
    if (running_) {
        ::pthread_detach(handle_);
        running_ = false;
    }
}

bool Thread::isCurrent() const noexcept {
    // running_ is tested first because handle_ means nothing before a start or after a join.
    return running_ && ::pthread_equal(handle_, ::pthread_self()) != 0;
}

void runHandler(const std::function<void()>& handler, std::string_view where) noexcept {
    try {
        // An empty handler throws std::bad_function_call, which is logged below like any other
        // std::exception.
        handler();
    } catch (const std::exception& e) {
        log(LogLevel::Error, "A task " + std::string(where) + " failed: " + e.what());
    } catch (...) {
        log(LogLevel::Error, "A task " + std::string(where) + " failed on an unknown error");
    }
}

Thread startThread(const std::string& what, std::function<void()> body) {
    Thread thread;
    if (const auto error = thread.start(what, std::move(body))) {
        throw std::system_error(error, "cannot start a thread for " + what);
    }
    return thread;
}

} // namespace vantrel
