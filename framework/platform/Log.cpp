#include "platform/Log.h"

#include "platform/NumberFormat.h"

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

void writeToStandardError(std::string_view line) {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    localtime_r(&seconds, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    std::string out;
    out.reserve(line.size() + 64);
    out += stamp;
    out += '.';
    char ms[4] = {char('0' + millis / 100), char('0' + millis / 10 % 10), char('0' + millis % 10),
                  0};
    out += ms;
    out += " [";
    out += formatInt(getpid());
    out += "] ";
    out += line;
    out += '\n';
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
        writeToStandardError(line);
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
