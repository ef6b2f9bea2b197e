#include "platform/Log.h"

#include "platform/LogFormat.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <unistd.h>

namespace vantrel {
namespace {

struct LogState {
    std::mutex mutex;
    LogSink sink;
    std::atomic<LogLevel> threshold{LogLevel::Info};
};

LogState& state() {
    // Leaked on purpose: threads may still log while static destructors run at exit.
    static auto* s = new LogState; // NOLINT
    return *s;
}

void writeToStandardError(LogLevel level, std::string_view line) {
    // Decided once: where standard error goes does not change while the process runs.
    static const LogLayout layout =
        standardErrorIsJournal() ? LogLayout::Journal : LogLayout::Plain;
    const std::string out =
        formatLogLine(layout, level, line, std::chrono::system_clock::now(), ::getpid());
    // One write per line keeps lines of concurrent threads whole.
    const char* p = out.data();
    std::size_t left = out.size();
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n <= 0) {
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

} // namespace

void log(std::string_view line) {
    log(LogLevel::Info, line);
}

void log(LogLevel level, std::string_view line) {
    LogState& s = state();
    std::lock_guard guard(s.mutex);
    if (s.sink) {
        s.sink(line);
    } else if (static_cast<int>(level) <= static_cast<int>(s.threshold.load())) {
        writeToStandardError(level, line);
    }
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
    return previous;
}

} // namespace vantrel
