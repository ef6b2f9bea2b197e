#include "platform/Log.h"

#include "platform/LogFormat.h"
#include "platform/NumberFormat.h"
#include "platform/Thread.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <poll.h>
#include <unistd.h>

namespace vantrel {
namespace {

/// What may wait for standard error before new lines are dropped: a reader that stopped (a
/// full pipe, a terminal halted with Ctrl-S) costs at most this much memory.
constexpr std::size_t kMaxQueuedBytes = 256 * 1024;

/// One finished line as standard error shows it, line end included.
std::string formatStandardErrorLine(LogLevel level, std::string_view line) {
    // Decided once: where standard error goes does not change while the process runs.
    static const LogLayout layout =
        standardErrorIsJournal() ? LogLayout::Journal : LogLayout::Plain;
    return formatLogLine(layout, level, line, std::chrono::system_clock::now(), ::getpid());
}

/// Writes everything to `fd`, waiting as long as the reader needs; false when it cannot.
bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EAGAIN) {
            // Someone made the descriptor non-blocking; wait the way a blocking write would.
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, -1);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

/// Hands finished lines to standard error from a thread of its own, so that a reader who
/// stops taking them stalls only this thread: callers queue and go on, and what does not fit
/// is dropped and counted in a line written once the reader takes lines again.
class StandardErrorWriter {
public:
    void enqueue(std::string line) {
        bool direct = false;
        {
            std::lock_guard guard(mutex_);
            if (!started_ && !startLocked()) {
                // No thread to be had (the user's process slots or the address space are used
                // up): nothing is queued yet, so this line goes out here, in order, and the
                // thread is asked for again at the next line.
                direct = true;
            }
        }
        if (direct) {
            writeAll(STDERR_FILENO, line);
            return;
        }
        {
            std::lock_guard guard(mutex_);
            if (queuedBytes_ + line.size() > kMaxQueuedBytes) {
                ++dropped_;
                return;
            }
            queuedBytes_ += line.size();
            queue_.push_back(std::move(line));
        }
        wake_.notify_one();
    }

    bool flush(std::chrono::milliseconds timeout) {
        std::unique_lock guard(mutex_);
        return drained_.wait_for(guard, timeout,
                                 [this] { return queue_.empty() && !writing_ && dropped_ == 0; });
    }

private:
    // With mutex_ held: starts the writer thread; false when the system gives none.
    bool startLocked() {
        Thread thread;
        if (thread.start("log writer", [this] { run(); })) {
            return false;
        }
        thread.detach(); // it may be blocked in a write that never returns at exit
        started_ = true;
        // A program that returns from main gets its last lines out, within a bound.
        std::atexit([] { flushLog(std::chrono::milliseconds(500)); });
        return true;
    }

    [[noreturn]] void run() {
        std::string batch;
        for (;;) {
            std::uint64_t dropped = 0;
            {
                std::unique_lock guard(mutex_);
                drained_.notify_all();
                wake_.wait(guard, [this] { return !queue_.empty() || dropped_ != 0; });
                batch.clear();
                while (!queue_.empty()) {
                    batch += queue_.front();
                    queue_.pop_front();
                }
                queuedBytes_ = 0;
                dropped = dropped_;
                dropped_ = 0;
                writing_ = true;
            }
            // One write for the batch keeps every line whole; nobody else writes lines.
            writeAll(STDERR_FILENO, batch);
            if (dropped != 0) {
                writeAll(STDERR_FILENO,
                         formatStandardErrorLine(
                             LogLevel::Warning,
                             formatInt(static_cast<long long>(dropped)) +
                                 " log lines dropped: standard error did not take them in time"));
            }
            std::lock_guard guard(mutex_);
            writing_ = false;
        }
    }

    bool started_ = false;            ///< the thread runs (from the first line it could)
    std::mutex mutex_;                ///< guards the fields below
    std::condition_variable wake_;    ///< lines waiting
    std::condition_variable drained_; ///< the writer went idle
    std::deque<std::string> queue_;   ///< formatted lines, oldest first
    std::size_t queuedBytes_ = 0;     ///< bytes in queue_
    std::uint64_t dropped_ = 0;       ///< lines that did not fit since the last write
    bool writing_ = false;            ///< a batch is being written
};

struct LogState {
    std::mutex mutex; ///< guards sink and serialises calls into it
    LogSink sink;
    std::atomic<LogLevel> threshold{LogLevel::Info};
    std::atomic<bool> hasSink{false};
    StandardErrorWriter writer;
};

LogState& state() {
    // Leaked on purpose: threads may still log while static destructors run at exit, and the
    // writer thread may be blocked in a write that never returns.
    static auto* s = new LogState; // NOLINT
    return *s;
}

} // namespace

void log(std::string_view line) {
    log(LogLevel::Info, line);
}

void log(LogLevel level, std::string_view line) {
    LogState& s = state();
    if (s.hasSink.load(std::memory_order_acquire)) {
        std::lock_guard guard(s.mutex);
        if (s.sink) {
            s.sink(line);
            return;
        }
    }
    if (static_cast<int>(level) <= static_cast<int>(s.threshold.load())) {
        s.writer.enqueue(formatStandardErrorLine(level, line));
    }
}

bool flushLog(std::chrono::milliseconds timeout) {
    return state().writer.flush(timeout);
}

void setLogThreshold(LogLevel level) {
    state().threshold.store(level);
}

LogLevel logThreshold() {
    return state().threshold.load();
}

LogSink setLogSink(LogSink sink) {
    LogState& s = state();
    std::lock_guard guard(s.mutex);
    LogSink previous = std::move(s.sink);
    s.sink = std::move(sink);
    s.hasSink.store(static_cast<bool>(s.sink), std::memory_order_release);
    return previous;
}

} // namespace vantrel
