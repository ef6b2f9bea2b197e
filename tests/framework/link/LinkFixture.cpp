/*
 * Records what a headset link reports and runs a link on temporary devices for tests. Delegate
 * callbacks append to state under one mutex, and the accessors copy it out under the same mutex,
 * so a test can poll while the link is still delivering. Waiting is done by running the main run
 * loop in slices and retesting a condition, which lets work queued for the main thread proceed.
 * Teardown depends on its order: streams stop and ports close before the link goes, and the
 * headsets go last.
 */
#include "LinkFixture.h"

#include "platform/RunLoop.h"
#include "serial/SerialPort.h"

#include <future>
#include <stdexcept>
#include <unistd.h>

namespace vantrel::test {

void RecordingDelegate::dataReceived(const ReadingBatch& data) {
    std::function<void(std::size_t)> hook;
    std::size_t index = 0;
    {
        std::lock_guard guard(mutex_);
        raw_.insert(raw_.end(), data.rawEeg.begin(), data.rawEeg.end());
        batchThreads_.insert(std::this_thread::get_id());
        index = batches_++;
        hook = onBatch_;
    }
    // Called on a copy after the mutex is released, so the hook may use batches() or setOnBatch()
    // without locking the mutex twice. The index is zero-based: during the first batch the hook
    // gets 0 while batches() already returns 1.
    if (hook) {
        hook(index);
    }
}

void RecordingDelegate::headsetPortRemoved() {
    add(Kind::Removed, {});
}

void RecordingDelegate::headsetPortOpened(const std::string& portName) {
    add(Kind::Connect, portName);
}

void RecordingDelegate::linkFailed(const LinkError& error) {
    add(Kind::Error, {}, error.kind);
}

void RecordingDelegate::headsetPortClosed() {
    add(Kind::Disconnect, {});
}

std::vector<RecordingDelegate::Event> RecordingDelegate::events() const {
    std::lock_guard guard(mutex_);
    return events_;
}

std::size_t RecordingDelegate::count(Kind kind, std::optional<LinkError::Kind> error) const {
    std::lock_guard guard(mutex_);
    std::size_t n = 0;
    for (const Event& e : events_) {
        // The condition adds 0 or 1. Without `error`, kind alone decides; with it, an event that
        // carries no error never matches.
        n += e.kind == kind && (!error || e.error == error);
    }
    return n;
}

std::vector<int> RecordingDelegate::rawSamples() const {
    std::lock_guard guard(mutex_);
    return raw_;
}

std::size_t RecordingDelegate::batches() const {
    std::lock_guard guard(mutex_);
    return batches_;
}

std::set<std::thread::id> RecordingDelegate::batchThreads() const {
    std::lock_guard guard(mutex_);
    return batchThreads_;
}

void RecordingDelegate::setOnBatch(std::function<void(std::size_t)> hook) {
    std::lock_guard guard(mutex_);
    onBatch_ = std::move(hook);
}

void RecordingDelegate::add(Kind kind, std::string name, std::optional<LinkError::Kind> error) {
    // On Linux only the main thread has a thread id equal to the process id.
    const bool onMain = ::gettid() == ::getpid();
    std::lock_guard guard(mutex_);
    events_.push_back({kind, std::move(name), error, std::this_thread::get_id(), onMain});
}

LinkFixture::LinkFixture(EventLoop* loop)
    : defaults(config.path() / "defaults.plist"),
      manager(SerialPortManager::Options{devices.path(), nullptr}),
      link(std::make_unique<HeadsetLink>(defaults, manager, loop ? *loop : coreLoop())),
      delegate(std::make_shared<RecordingDelegate>()) {
    link->setDelegate(delegate);
}

LinkFixture::~LinkFixture() {
    for (const auto& headset : headsets) {
        headset->stopStreaming();
    }
    for (const auto& port : manager.availablePorts()) {
        port->close();
    }
    RunLoop::main().drain();
    // Explicit because members are destroyed in reverse declaration order, which would take the
    // headsets before the link.
    link.reset();
    headsets.clear();
    RunLoop::main().runFor(std::chrono::milliseconds(20));
}

StreamingHeadset& LinkFixture::addHeadset(const std::string& name) {
    headsets.push_back(std::make_unique<StreamingHeadset>(devices.path(), name));
    const bool listed = runMainUntil([&] {
        for (const auto& port : manager.availablePorts()) {
            if (port->name() == name) {
                return true;
            }
        }
        return false;
    });
    if (!listed) {
        throw std::runtime_error("the manager never listed " + name);
    }
    // The reference survives later additions, since the vector moves only the owning pointers.
    return *headsets.back();
}

bool LinkFixture::runMainUntil(const std::function<bool()>& done,
                               std::chrono::milliseconds timeout) {
    // Short slices, so a condition that another thread makes true is seen without a task.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // `done` is tested before the deadline, so a condition met during the last slice still counts.
    while (!done()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return false;
        }
        // The cast truncates, so the extra millisecond avoids a zero-length slice: 0.4 ms left
        // gives 1 ms, 3.7 ms gives 4 ms, 50 ms is capped at 10 ms.
        RunLoop::main().runUntil(
            done, std::min<std::chrono::milliseconds>(
                      std::chrono::milliseconds(10),
                      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                          std::chrono::milliseconds(1)));
    }
    return true;
}

void LinkFixture::connectFromWorker() {
    std::atomic<bool> finished{false};
    std::thread worker([&] {
        link->startAvailablePorts();
        finished = true;
    });
    runMainUntil([&] { return finished.load(); });
    // The worker refers to `finished` on this stack, so it must end before the return.
    worker.join();
}

void LinkFixture::onLoop(const std::function<void()>& task) {
    std::promise<void> ran;
    link->loop().post([&] {
        task();
        ran.set_value();
    });
    ran.get_future().wait();
}

std::thread::id LinkFixture::loopThread() {
    std::thread::id id;
    // The promise in onLoop orders the write to `id` before the read below, so a plain variable is
    // enough.
    onLoop([&] { id = std::this_thread::get_id(); });
    return id;
}

std::optional<std::string> LinkFixture::storedDefaultPort() const {
    UserDefaults reread(defaults.path());
    return reread.stringForKey(HeadsetLink::kDefaultSerialPortKey);
}

} // namespace vantrel::test
