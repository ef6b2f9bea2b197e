#include "platform/Log.h"

#include <charconv>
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
    LogState& s = state();
    std::lock_guard guard(s.mutex);
    if (s.sink) {
        s.sink(line);
    } else {
        writeToStandardError(line);
    }
}

LogSink setLogSink(LogSink sink) {
    LogState& s = state();
    std::lock_guard guard(s.mutex);
    LogSink previous = std::move(s.sink);
    s.sink = std::move(sink);
    return previous;
}

std::string formatFixed6(double value) {
    char buf[400];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 6);
    return std::string(buf, res.ptr);
}

std::string formatInt(long long value) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, res.ptr);
}

} // namespace vantrel
