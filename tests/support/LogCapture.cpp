/*
 * Collects log lines in memory by taking the place of the current log sink and putting that one
 * back at the end, so nested captures must end in reverse order. The sink and the readers share
 * lines_ under mutex_, which lets other threads log while a test looks.
 */
#include "support/LogCapture.h"

#include <algorithm>

namespace vantrel::test {

LogCapture::LogCapture() {
    previous_ = setLogSink([this](std::string_view line) {
        std::lock_guard guard(mutex_);
        lines_.emplace_back(line);
    });
}

LogCapture::~LogCapture() {
    setLogSink(std::move(previous_));
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard guard(mutex_);
    return lines_;
}

std::size_t LogCapture::count(const std::string& line) const {
    std::lock_guard guard(mutex_);
    return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
}

bool LogCapture::contains(const std::string& part) const {
    std::lock_guard guard(mutex_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

void LogCapture::clear() {
    std::lock_guard guard(mutex_);
    lines_.clear();
}

} // namespace vantrel::test
