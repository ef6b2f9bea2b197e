#pragma once

#include "platform/Log.h"

#include <mutex>
#include <string>
#include <vector>

namespace vantrel::test {

/// Installs a sink that keeps every log line for the lifetime of the object.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    /// The lines logged so far, in order.
    std::vector<std::string> lines() const;
    /// How many logged lines equal `line` exactly.
    std::size_t count(const std::string& line) const;
    /// Whether some logged line contains `part`.
    bool contains(const std::string& part) const;
    /// Forgets the lines logged so far.
    void clear();

private:
    mutable std::mutex mutex_;       ///< guards lines_
    std::vector<std::string> lines_; ///< captured lines
    LogSink previous_;               ///< sink restored on destruction
};

} // namespace vantrel::test
