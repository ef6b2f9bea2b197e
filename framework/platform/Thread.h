#pragma once

#include <cstddef>
#include <functional>
#include <pthread.h>
#include <string>
#include <string_view>
#include <system_error>

namespace vantrel {

/// A thread of the relay's own, with a small stack of its own size instead of the process
/// default (8 MiB of address space each, which made a relay under an address-space limit fail
/// to start threads it needed). Starting one never throws: start() says why the system gave
/// none (EAGAIN when the user's process slots or the address space are used up), and the
/// caller decides what that costs. An exception the body lets out is logged and ends only the
/// thread. Joined on destruction unless detached, like std::jthread; a thread must not join
/// itself (the destructor then detaches instead). One thread starts and joins a given Thread.
class Thread {
public:
    /// The stack each thread gets: far more than any body here needs (the deepest holds a
    /// 32 KiB buffer), and sanitizer builds, whose frames are several times larger, get more.
    static const std::size_t kStackBytes;

    /// No thread.
    Thread() noexcept = default;
    /// Joins the thread unless it was detached or is the caller.
    ~Thread();
    Thread(Thread&& other) noexcept;
    /// Joins the current thread first, as the destructor does.
    Thread& operator=(Thread&& other) noexcept;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    /// Starts `body` on a new thread (the current one, if any, is joined first). `what` names
    /// the thread in the log line of an exception its body lets out. On failure nothing runs
    /// and the error is the system's.
    [[nodiscard]] std::error_code start(std::string what, std::function<void()> body) noexcept;
    /// Whether a started thread is not yet joined or detached.
    bool joinable() const noexcept { return running_; }
    /// Waits for the thread to end; nothing when none or when called on the thread itself.
    void join() noexcept;
    /// Lets the thread run on its own; the Thread no longer refers to it.
    void detach() noexcept;
    /// Whether the caller is this thread.
    bool isCurrent() const noexcept;
    /// The thread's handle, for pthread calls (pthread_kill); only while joinable().
    pthread_t nativeHandle() const noexcept { return handle_; }

private:
    pthread_t handle_{};   ///< valid while running_
    bool running_ = false; ///< started, not yet joined or detached
};

/// Starts `body` on a new Thread or throws std::system_error naming `what`: for a start-up
/// step whose caller reports it and ends (the error's what() reads "cannot start a thread
/// for <what>: <reason>").
Thread startThread(const std::string& what, std::function<void()> body);

/// Runs one handler of a queue or loop (`where` names it for the log): an exception the handler
/// lets out is said in the log and goes no further, so the thread running the queue goes on
/// with the next handler instead of ending, or ending the process.
void runHandler(const std::function<void()>& handler, std::string_view where) noexcept;

} // namespace vantrel
