#pragma once

#include "platform/MainThread.h"
#include "platform/RunLoop.h"
#include "serial/SerialPort.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::test {

/// Keeps every notice a port gives, in order, with the thread it came on.
class RecordingDelegate : public SerialPortDelegate {
public:
    /// One notice.
    struct Event {
        std::string what;          ///< "opened", "closed", "error", "removed", or a read's result:
                                   ///< "data", "timeout", "end of file", "read error"
        std::string data;          ///< the bytes of a data result
        int errorCode = 0;         ///< errno of an error notice or a read error
        std::string errorPath;     ///< file path of an error notice
        std::string description;   ///< description of an error notice
        bool onMainThread = false; ///< where it ran
        std::thread::id thread;    ///< the thread it ran on
    };

    void serialPortWasOpened(SerialPort&) override { add(make("opened")); }
    void serialPortDidRead(SerialPort&, const ReadResult& result) override {
        switch (result.kind) {
        case ReadResult::Kind::Data:
            add(make("data", std::string(result.data.begin(), result.data.end())));
            return;
        case ReadResult::Kind::Timeout:
            add(make("timeout"));
            return;
        case ReadResult::Kind::EndOfFile:
            add(make("end of file"));
            return;
        case ReadResult::Kind::Error: {
            Event e = make("read error");
            e.errorCode = result.error.value();
            add(std::move(e));
            return;
        }
        }
    }
    void serialPortWasRemovedFromSystem(SerialPort&) override { add(make("removed")); }
    void serialPortDidEncounterError(SerialPort&, const SerialPortError& error) override {
        Event e = make("error");
        e.errorCode = error.code.value();
        e.errorPath = error.filePath;
        e.description = error.description;
        add(std::move(e));
    }
    void serialPortWasClosed(SerialPort&) override { add(make("closed")); }

    /// Every notice so far.
    std::vector<Event> events() const {
        std::lock_guard guard(mutex_);
        return events_;
    }
    /// The kinds of the notices so far, data left out.
    std::vector<std::string> kinds() const {
        std::vector<std::string> out;
        for (const auto& e : events()) {
            if (e.what != "data") {
                out.push_back(e.what);
            }
        }
        return out;
    }
    /// How many notices of kind `what` came.
    std::size_t count(const std::string& what) const {
        const auto all = events();
        return static_cast<std::size_t>(
            std::count_if(all.begin(), all.end(), [&](const Event& e) { return e.what == what; }));
    }
    /// The bytes of every data result, joined.
    std::string received() const {
        std::string out;
        for (const auto& e : events()) {
            if (e.what == "data") {
                out += e.data;
            }
        }
        return out;
    }
    /// Runs the main loop until `done` (the notices come on several threads), at most
    /// `timeout`; returns `done()`.
    static bool until(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            RunLoop::main().runUntil(done, std::chrono::milliseconds(5));
        }
        return true;
    }
    /// Runs the main loop until `n` notices of kind `what` came (at most `timeout`).
    bool waitFor(const std::string& what, std::size_t n = 1,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) const {
        return until([&] { return count(what) >= n; }, timeout);
    }
    /// Runs the main loop until the received bytes are `bytes` long (at most `timeout`).
    bool waitForBytes(std::size_t bytes,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) const {
        return until([&] { return received().size() >= bytes; }, timeout);
    }

private:
    static Event make(std::string what, std::string data = {}) {
        Event e;
        e.what = std::move(what);
        e.data = std::move(data);
        return e;
    }
    void add(Event e) {
        e.onMainThread = isMainThread();
        e.thread = std::this_thread::get_id();
        std::lock_guard guard(mutex_);
        events_.push_back(std::move(e));
    }

    mutable std::mutex mutex_;  ///< guards events_
    std::vector<Event> events_; ///< notices in arrival order
};

} // namespace vantrel::test
