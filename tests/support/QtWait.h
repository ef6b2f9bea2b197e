#pragma once

#include <QCoreApplication>

#include <chrono>
#include <functional>

namespace vantrel::test {

/// Runs Qt's event loop (the main queue in the desktop's tests) until `done` holds or the
/// timeout passes; returns done's last answer. For tests that link Qt.
inline bool pumpUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return done();
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

} // namespace vantrel::test
