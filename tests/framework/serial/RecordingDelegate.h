#pragma once

#include "platform/MainThread.h"
#include "platform/RunLoop.h"
#include "serial/PelloSerialPort.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::test {

/// Keeps every notice a port gives, in order, with the thread it came on.
class RecordingDelegate : public PelloSerialPortDelegate {
public:
    /// One notice.
    struct Event {
        std::string what;          ///< "opened", "closed", "data", "error", "removed", "interrupt"
        std::string data;          ///< the bytes of a data notice
        int errorCode = 0;         ///< errno of an error notice
        std::string errorPath;     ///< file path of an error notice
        std::string description;   ///< description of an error notice
        bool onMainThread = false; ///< where it ran
        std::thread::id thread;    ///< the thread it ran on
    };

    /// Whether to take the optional notices.
    explicit RecordingDelegate(bool takesData = true, bool takesRemoval = true)
        : takesData_(takesData), takesRemoval_(takesRemoval) {}

    void serialPortDidReceiveData(PelloSerialPort&,
                                  const std::vector<std::uint8_t>& data) override {
        add(make("data", std::string(data.begin(), data.end())));
    }
    bool takesDataNotices() const override { return takesData_; }
    void serialPortWasRemovedFromSystem(PelloSerialPort&) override { add(make("removed")); }
    bool takesRemovalNotices() const override { return takesRemoval_; }
    void serialPortDidEncounterError(PelloSerialPort&, const SerialPortError& error) override {
        Event e = make("error");
        e.errorCode = error.code.value();
        e.errorPath = error.filePath;
        e.description = error.description;
        add(std::move(e));
    }
    void serialPortWasOpened(PelloSerialPort&) override { add(make("opened")); }
    void serialPortWasClosed(PelloSerialPort&) override { add(make("closed")); }
    void serialPortConnectionInterrupt() override { add(make("interrupt")); }

    /// Every notice so far.
    std::vector<Event> events() const {
        std::lock_guard guard(mutex_);
        return events_;
    }
    /// The kinds of the notices so far, data notices left out.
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
    /// The bytes of every data notice, joined.
    std::string received() const {
        std::string out;
        for (const auto& e : events()) {
            if (e.what == "data") {
                out += e.data;
            }
        }
        return out;
    }
    /// Runs the main loop until `n` notices of kind `what` came (at most `timeout`).
    bool waitFor(const std::string& what, std::size_t n = 1,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) const {
        return RunLoop::main().runUntil([&] { return count(what) >= n; }, timeout);
    }
    /// Runs the main loop until the received bytes are `bytes` long (at most `timeout`).
    bool waitForBytes(std::size_t bytes,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) const {
        return RunLoop::main().runUntil([&] { return received().size() >= bytes; }, timeout);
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

    bool takesData_;            ///< answer of takesDataNotices
    bool takesRemoval_;         ///< answer of takesRemovalNotices
    mutable std::mutex mutex_;  ///< guards events_
    std::vector<Event> events_; ///< notices in arrival order
};

} // namespace vantrel::test
