#include "Server/GCDAsyncServer.h"

#include "Server/ClientInputFramer.h"
#include "Server/ConnectedApplicationProbe.h"
#include "Server/InputStreamCheck.h"

#include "platform/Executor.h"
#include "platform/Log.h"

#include <asio.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <thread>

namespace relay {

namespace {

using Strand = asio::strand<asio::io_context::executor_type>;
using asio::ip::tcp;
/// A connection's socket, bound to the connection's own strand.
using StrandSocket = tcp::socket::rebind_executor<Strand>::other;

/// The kernel caps the backlog at net.core.somaxconn, so asking for more gets the system's
/// maximum; a burst of clients must not be dropped while they believe they are connected.
constexpr int kListenBacklog = 65535;

/// Bytes asked of the kernel per read; a client sends little, a block is one arrival.
constexpr std::size_t kReadChunk = 4096;

/// How long the listener waits before accepting again after a failed accept (EMFILE, ...).
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

std::string endpointText(const tcp::endpoint& endpoint) {
    const auto address = endpoint.address().to_string();
    const auto host = endpoint.address().is_v6() ? "[" + address + "]" : address;
    return host + ":" + vantrel::formatInt(endpoint.port());
}

/// The probe's settings, shared by every caller of the class operation.
struct ProbeState {
    std::mutex mutex;                       ///< guards settings
    GCDAsyncServer::ProbeSettings settings; ///< current settings
};

ProbeState& probeState() {
    static ProbeState state;
    return state;
}

} // namespace

class ServerConnection;

struct GCDAsyncServer::Impl {
    explicit Impl(GCDAsyncServerSettings s) : settings(s) {}

    /// Queues `task` on the global queue, counted so the destructor can wait for it.
    void postGlobal(std::function<void()> task);
    /// Binds the listeners; on the caller's thread.
    void bindListeners();
    /// Issues the next accept on listener `index`; on the socket queue.
    void startAccept(std::size_t index);
    /// `socket:didAcceptNewSocket:`; on the socket queue.
    void didAccept(std::size_t index, const std::error_code& ec, StrandSocket socket);
    /// `socketDidDisconnect:withError:` for a client connection; on the socket queue.
    void didDisconnect(const std::shared_ptr<ServerConnection>& connection);
    /// The read handler's work on one text: UTF-8, handshake, flags onto the connection.
    void examine(ServerConnection& connection, const std::string& text);
    /// Closes the listeners and lets go of the connections; on the socket queue.
    void stopOnSocketQueue();
    /// Runs `work` on the socket queue and waits for it (inline when already there).
    void runOnSocketQueue(const std::function<void()>& work);
    /// Stops everything and waits for the threads and tasks; once.
    void shutdown();

    GCDAsyncServerSettings settings; ///< fixed at creation

    asio::io_context io; ///< the socket library's event loop; connections and listeners use it
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()}; ///< keeps
                                                                                        ///< run()
    Strand socketQueue{asio::make_strand(io)}; ///< serial queue of every server callback
    std::vector<std::jthread> ioThreads;       ///< run `io`
    std::vector<tcp::acceptor> acceptors;      ///< touched only on the socket queue once listening
    std::unique_ptr<asio::steady_timer> acceptRetry; ///< re-arms accepting after a failure

    mutable std::mutex addressMutex;         ///< guards boundAddresses
    std::vector<std::string> boundAddresses; ///< "address:port" of each listener
    std::atomic<std::uint16_t> boundPort{0}; ///< port listened on, 0 when not
    std::atomic<bool> listening{false};      ///< listeners open

    mutable std::recursive_mutex listMutex;              ///< the connection list's lock
    std::vector<std::shared_ptr<ServerConnection>> list; ///< ConnectedSockets
    std::atomic<std::int32_t> acceptCount{0};            ///< accepted minus closed

    std::atomic<GCDAsyncServerDelegate*> delegate{nullptr}; ///< the coordinator, or none
    std::atomic<bool> isFormatJson{false};                  ///< working value
    std::atomic<bool> rawEnabled{false};                    ///< working value
    std::atomic<bool> isVRXClient{false};                   ///< working value

    std::atomic<bool> stopping{false}; ///< set by shutdown: queued tasks do nothing more
    std::mutex tasksMutex;             ///< guards pendingTasks
    std::condition_variable tasksDone; ///< signalled when pendingTasks reaches 0
    std::size_t pendingTasks = 0;      ///< global-queue tasks queued and not finished
    std::once_flag shutdownOnce;       ///< shutdown runs once
};

/// One client connection: reads on its own strand (one read outstanding), hands what arrives to
/// an ordered handshake on the global queue, writes its queue in order with gathered sends.
class ServerConnection final : public ClientConnection {
public:
    ServerConnection(GCDAsyncServer::Impl& server, StrandSocket socket, tcp::endpoint remote,
                     std::uint16_t localPort)
        : server_(server), socket_(std::move(socket)), strand_(socket_.get_executor()),
          host_(remote.address().to_string()), remotePort_(remote.port()), localPort_(localPort),
          framer_(server.settings.maxLineLength, server.settings.maxCarriedBlock) {}

    void writeDataWithTimeoutTag(Data data, double /*timeout*/, long /*tag*/) override {
        if (!data || data->empty() || closed_.load(std::memory_order_acquire)) {
            return;
        }
        bool start = false;
        bool overflow = false;
        {
            std::lock_guard guard(writeMutex_);
            const std::size_t queued = queuedBytes_.load(std::memory_order_relaxed);
            if (queued + data->size() > server_.settings.maxQueuedOutput) {
                overflow = true;
            } else {
                queuedBytes_.store(queued + data->size(), std::memory_order_relaxed);
                queue_.push_back(std::move(data));
                start = !writing_;
                writing_ = true;
            }
        }
        if (overflow) {
            closeBecause(
                "more than " +
                vantrel::formatInt(static_cast<long long>(server_.settings.maxQueuedOutput)) +
                " bytes of output queued");
        } else if (start) {
            asio::post(strand_, [self = self()] { self->doWrite(); });
        }
    }

    std::string connectedHost() const override { return host_; }
    std::uint16_t connectedPort() const override { return remotePort_; }
    std::uint16_t localPort() const override { return localPort_; }
    std::size_t queuedOutputBytes() const override {
        return queuedBytes_.load(std::memory_order_relaxed);
    }
    bool isDisconnected() const override { return closed_.load(std::memory_order_acquire); }
    void disconnect() override { closeBecause({}); }

    /// Issues the first read.
    void start() {
        asio::post(strand_, [self = self()] { self->doRead(); });
    }

    /// Closes without telling the server's delegate (the server is stopping).
    void detach() {
        detached_.store(true, std::memory_order_release);
        closeBecause({});
    }

    /// Whether the server let go of this connection before it closed.
    bool detached() const { return detached_.load(std::memory_order_acquire); }

    /// Runs the handshake over every text that has arrived, in order; on the global queue.
    void process() {
        for (;;) {
            std::optional<std::string> text;
            bool tooLong = false;
            bool resume = false;
            {
                std::lock_guard guard(inputMutex_);
                if (!server_.stopping.load(std::memory_order_acquire) && !isDisconnected()) {
                    text = framer_.next(isVRXClient());
                }
                if (!text) {
                    processing_ = false;
                    tooLong = framer_.lineTooLong();
                    resume = readPaused_ && !tooLong &&
                             framer_.pendingBytes() <= server_.settings.maxLineLength;
                    if (resume) {
                        readPaused_ = false;
                    }
                }
            }
            if (text) {
                server_.examine(*this, *text);
                continue;
            }
            if (tooLong) {
                closeBecause(
                    "a line longer than " +
                    vantrel::formatInt(static_cast<long long>(server_.settings.maxLineLength)) +
                    " bytes without CR LF");
            } else if (resume) {
                asio::post(strand_, [self = self()] { self->doRead(); });
            }
            return;
        }
    }

private:
    std::shared_ptr<ServerConnection> self() {
        return std::static_pointer_cast<ServerConnection>(shared_from_this());
    }

    /// Keeps exactly one read outstanding; on the strand.
    void doRead() {
        if (isDisconnected()) {
            return;
        }
        socket_.async_read_some(
            asio::buffer(readBuffer_),
            [self = self()](const std::error_code& ec, std::size_t n) { self->didRead(ec, n); });
    }

    /// One arrival; on the strand.
    void didRead(const std::error_code& ec, std::size_t n) {
        if (ec) {
            closeBecause({});
            return;
        }
        bool schedule = false;
        bool pause = false;
        {
            std::lock_guard guard(inputMutex_);
            framer_.push(std::string_view(readBuffer_.data(), n));
            schedule = !processing_;
            processing_ = true;
            // A client sending faster than the handshake drains waits in the kernel's buffers.
            pause = framer_.pendingBytes() > server_.settings.maxLineLength;
            readPaused_ = pause;
        }
        if (schedule) {
            server_.postGlobal([self = self()] { self->process(); });
        }
        if (!pause) {
            doRead();
        }
    }

    /// Sends everything queued as one gathered write; on the strand.
    void doWrite() {
        if (isDisconnected()) {
            return;
        }
        {
            std::lock_guard guard(writeMutex_);
            inflight_.assign(std::make_move_iterator(queue_.begin()),
                             std::make_move_iterator(queue_.end()));
            queue_.clear();
        }
        buffers_.clear();
        inflightBytes_ = 0;
        for (const auto& data : inflight_) {
            buffers_.emplace_back(data->data(), data->size());
            inflightBytes_ += data->size();
        }
        // Most sends complete at once; only what the kernel cannot take waits for the reactor.
        std::error_code ec;
        const std::size_t sent = socket_.write_some(buffers_, ec);
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
            closeBecause({});
            return;
        }
        if (sent == inflightBytes_) {
            didWrite();
            return;
        }
        dropSent(sent);
        asio::async_write(socket_, buffers_,
                          [self = self()](const std::error_code& error, std::size_t) {
                              if (error) {
                                  self->closeBecause({});
                              } else {
                                  self->didWrite();
                              }
                          });
    }

    /// Removes the first `sent` bytes from buffers_.
    void dropSent(std::size_t sent) {
        auto it = buffers_.begin();
        while (sent > 0 && it != buffers_.end()) {
            if (sent >= it->size()) {
                sent -= it->size();
                ++it;
            } else {
                *it += sent;
                sent = 0;
            }
        }
        buffers_.erase(buffers_.begin(), it);
    }

    /// The in-flight bytes are with the kernel; on the strand.
    void didWrite() {
        inflight_.clear();
        bool more = false;
        {
            std::lock_guard guard(writeMutex_);
            queuedBytes_.fetch_sub(inflightBytes_, std::memory_order_relaxed);
            more = !queue_.empty();
            writing_ = more;
        }
        if (more) {
            doWrite();
        }
    }

    /// Closes once, logs why when there is a reason, and starts the server's disconnect path.
    void closeBecause(const std::string& reason) {
        if (closed_.exchange(true, std::memory_order_acq_rel)) {
            return;
        }
        if (!reason.empty()) {
            vantrel::log("Closing client " + host_ + ":" + vantrel::formatInt(remotePort_) + ": " +
                         reason);
        }
        auto self = this->self();
        asio::post(strand_, [self] {
            std::error_code ignored;
            self->socket_.shutdown(tcp::socket::shutdown_both, ignored);
            self->socket_.close(ignored);
        });
        asio::post(server_.socketQueue, [self] { self->server_.didDisconnect(self); });
    }

    GCDAsyncServer::Impl& server_;      ///< outlives every handler and task of the connection
    StrandSocket socket_;               ///< used only on strand_
    Strand strand_;                     ///< the connection's own serial line of I/O
    const std::string host_;            ///< remote address text
    const std::uint16_t remotePort_;    ///< remote port
    const std::uint16_t localPort_;     ///< the relay's port of this connection
    std::atomic<bool> closed_{false};   ///< closing or closed: writes are dropped
    std::atomic<bool> detached_{false}; ///< the server stopped: no delegate call

    std::array<char, kReadChunk> readBuffer_{}; ///< target of the one outstanding read

    std::mutex inputMutex_;    ///< guards framer_, processing_, readPaused_
    ClientInputFramer framer_; ///< cuts arrivals into blocks or lines
    bool processing_ = false;  ///< a handshake task is queued or running
    bool readPaused_ = false;  ///< reading waits for the handshake to catch up

    std::mutex writeMutex_;                   ///< guards queue_ and writing_
    std::deque<Data> queue_;                  ///< writes not yet handed to the kernel
    bool writing_ = false;                    ///< a doWrite is queued or in progress
    std::atomic<std::size_t> queuedBytes_{0}; ///< queued plus in-flight bytes
    std::vector<Data> inflight_;              ///< being sent (strand only)
    std::vector<asio::const_buffer> buffers_; ///< what is left of inflight_ (strand only)
    std::size_t inflightBytes_ = 0;           ///< total of inflight_ (strand only)
};

void GCDAsyncServer::Impl::postGlobal(std::function<void()> task) {
    {
        std::lock_guard guard(tasksMutex);
        ++pendingTasks;
    }
    vantrel::globalQueue().post([this, task = std::move(task)] {
        if (!stopping.load(std::memory_order_acquire)) {
            task();
        }
        std::lock_guard guard(tasksMutex);
        if (--pendingTasks == 0) {
            tasksDone.notify_all();
        }
    });
}

void GCDAsyncServer::Impl::bindListeners() {
    const std::array<asio::ip::address, 2> addresses =
        settings.listenOnAllAddresses
            ? std::array<asio::ip::address, 2>{asio::ip::address_v4::any(),
                                               asio::ip::address_v6::any()}
            : std::array<asio::ip::address, 2>{asio::ip::address_v4::loopback(),
                                               asio::ip::address_v6::loopback()};
    // With port 0 the second family must get the first one's port; a clash there tries anew.
    const int attempts = settings.port == 0 ? 8 : 1;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        std::vector<tcp::acceptor> bound;
        std::vector<std::string> failures;
        std::uint16_t port = settings.port;
        bool clash = false;
        for (const auto& address : addresses) {
            tcp::acceptor acceptor(io);
            const tcp::endpoint endpoint(address, port);
            std::error_code ec;
            acceptor.open(endpoint.protocol(), ec);
            if (!ec) {
                acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
            }
            if (!ec && address.is_v6()) {
                acceptor.set_option(asio::ip::v6_only(true), ec);
            }
            if (!ec) {
                acceptor.bind(endpoint, ec);
            }
            if (!ec) {
                acceptor.listen(kListenBacklog, ec);
            }
            if (ec) {
                clash = clash || (!bound.empty() && ec == asio::error::address_in_use);
                failures.push_back(endpointText(endpoint) + ": " + ec.message());
                continue;
            }
            port = acceptor.local_endpoint().port();
            bound.push_back(std::move(acceptor));
        }
        if (clash && attempt + 1 < attempts) {
            continue;
        }
        for (const auto& failure : failures) {
            vantrel::log("Error starting server: " + failure);
        }
        std::vector<std::string> texts;
        for (auto& acceptor : bound) {
            std::error_code ec;
            texts.push_back(endpointText(acceptor.local_endpoint(ec)));
        }
        {
            std::lock_guard guard(addressMutex);
            boundAddresses = std::move(texts);
        }
        acceptors = std::move(bound);
        if (!acceptors.empty()) {
            boundPort.store(port);
            listening.store(true);
        }
        return;
    }
}

void GCDAsyncServer::Impl::startAccept(std::size_t index) {
    acceptors[index].async_accept(
        asio::make_strand(io),
        asio::bind_executor(socketQueue,
                            [this, index](const std::error_code& ec, StrandSocket socket) {
                                didAccept(index, ec, std::move(socket));
                            }));
}

void GCDAsyncServer::Impl::didAccept(std::size_t index, const std::error_code& ec,
                                     StrandSocket socket) {
    if (!listening.load() || ec == asio::error::operation_aborted) {
        return;
    }
    if (ec) {
        // Out of descriptors, say: the listener must not stop for good, so it pauses briefly.
        vantrel::log("Accept failed: " + ec.message());
        acceptRetry = std::make_unique<asio::steady_timer>(socketQueue, kAcceptRetry);
        acceptRetry->async_wait([this, index](const std::error_code& waitError) {
            if (!waitError && listening.load()) {
                startAccept(index);
            }
        });
        return;
    }
    std::error_code endpointError;
    const auto remote = socket.remote_endpoint(endpointError);
    const auto local = socket.local_endpoint(endpointError);
    if (!endpointError) {
        std::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        socket.non_blocking(true, ignored);
        auto connection =
            std::make_shared<ServerConnection>(*this, std::move(socket), remote, local.port());
        {
            std::lock_guard guard(listMutex);
            list.push_back(connection);
            acceptCount.fetch_add(1);
        }
        postGlobal([this, host = remote.address().to_string(), port = remote.port()] {
            vantrel::log("Accepted client " + host + ":" + vantrel::formatInt(port) +
                         ",accept count = " + vantrel::formatInt(acceptCount.load()));
            if (auto* target = delegate.load()) {
                target->addedClient();
            }
        });
        connection->start();
    }
    // A peer gone before its address could be read never counted as a client.
    startAccept(index);
}

void GCDAsyncServer::Impl::didDisconnect(const std::shared_ptr<ServerConnection>& connection) {
    if (connection->detached()) {
        return;
    }
    postGlobal([port = connection->localPort()] {
        vantrel::log("socket close with prot:" + vantrel::formatInt(port));
    });
    std::lock_guard guard(listMutex);
    const auto found = std::find(list.begin(), list.end(), connection);
    if (found == list.end()) {
        return;
    }
    list.erase(found);
    acceptCount.fetch_sub(1);
    const bool inUse = !list.empty() || GCDAsyncServer::checkKXAndAppsExists();
    if (auto* target = delegate.load()) {
        if (inUse) {
            target->clientClosed();
        } else {
            target->finalConnectionClosed();
        }
    }
}

void GCDAsyncServer::Impl::examine(ServerConnection& connection, const std::string& text) {
    if (!isValidUtf8(text)) {
        vantrel::log("Error converting received data into UTF-8 String");
        return;
    }
    // Each connection gets the values computed from its own text; the server's working values
    // only mirror the last handshake.
    const auto check = relay::checkInputStream(text);
    if (check.isConfiguration) {
        rawEnabled.store(check.rawEnabled);
        isFormatJson.store(check.isFormatJson);
        connection.setIsFormatJson(check.isFormatJson);
        connection.setRawEnabled(check.rawEnabled);
    }
    isVRXClient.store(check.isConfiguration);
    connection.setIsVRXClient(check.isConfiguration);
}

void GCDAsyncServer::Impl::stopOnSocketQueue() {
    listening.store(false);
    for (auto& acceptor : acceptors) {
        std::error_code ignored;
        acceptor.close(ignored);
    }
    if (acceptRetry) {
        acceptRetry->cancel();
    }
    {
        std::lock_guard guard(addressMutex);
        boundAddresses.clear();
    }
    boundPort.store(0);
    std::vector<std::shared_ptr<ServerConnection>> dropped;
    {
        std::lock_guard guard(listMutex);
        dropped.swap(list);
    }
    for (const auto& connection : dropped) {
        connection->detach();
    }
}

void GCDAsyncServer::Impl::runOnSocketQueue(const std::function<void()>& work) {
    if (socketQueue.running_in_this_thread() || ioThreads.empty()) {
        work();
        return;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    asio::post(socketQueue, [&] {
        work();
        done.set_value();
    });
    finished.wait();
}

void GCDAsyncServer::Impl::shutdown() {
    std::call_once(shutdownOnce, [this] {
        runOnSocketQueue([this] { stopOnSocketQueue(); });
        stopping.store(true, std::memory_order_release);
        {
            std::unique_lock guard(tasksMutex);
            tasksDone.wait(guard, [this] { return pendingTasks == 0; });
        }
        work.reset();
        io.stop();
        ioThreads.clear(); // joins
    });
}

GCDAsyncServer::GCDAsyncServer() : GCDAsyncServer(GCDAsyncServerSettings{}) {}

GCDAsyncServer::GCDAsyncServer(GCDAsyncServerSettings settings)
    : impl_(std::make_shared<Impl>(settings)) {
    std::size_t threads = settings.ioThreads;
    if (threads == 0) {
        threads = std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 2, 4);
    }
    for (std::size_t i = 0; i < threads; ++i) {
        impl_->ioThreads.emplace_back([impl = impl_.get()] { impl->io.run(); });
    }
}

GCDAsyncServer::~GCDAsyncServer() {
    impl_->shutdown();
}

void GCDAsyncServer::startListenPort() {
    vantrel::log("TCP port is " + vantrel::formatInt(impl_->settings.port));
    impl_->runOnSocketQueue([impl = impl_.get()] {
        if (impl->listening.load()) {
            return;
        }
        impl->bindListeners();
        if (!impl->listening.load()) {
            return;
        }
        auto probe = probeSettings();
        probe.port = impl->boundPort.load();
        setProbeSettings(probe);
        for (std::size_t i = 0; i < impl->acceptors.size(); ++i) {
            impl->startAccept(i);
        }
    });
}

void GCDAsyncServer::stop() {
    const auto bound = impl_->boundPort.load();
    const auto port = bound != 0 ? bound : impl_->settings.port;
    impl_->runOnSocketQueue([impl = impl_.get()] { impl->stopOnSocketQueue(); });
    vantrel::log("Stop to listen TCP port " + vantrel::formatInt(port) + ".");
}

std::uint16_t GCDAsyncServer::listeningPort() const {
    return impl_->boundPort.load();
}

std::vector<std::string> GCDAsyncServer::listeningAddresses() const {
    std::lock_guard guard(impl_->addressMutex);
    return impl_->boundAddresses;
}

GCDAsyncServerDelegate* GCDAsyncServer::delegate() const {
    return impl_->delegate.load();
}

void GCDAsyncServer::setDelegate(GCDAsyncServerDelegate* delegate) {
    impl_->delegate.store(delegate);
}

std::int32_t GCDAsyncServer::acceptCount() const {
    return impl_->acceptCount.load();
}

void GCDAsyncServer::setAcceptCount(std::int32_t value) {
    std::lock_guard guard(impl_->listMutex);
    impl_->acceptCount.store(value);
}

std::vector<std::shared_ptr<ClientConnection>> GCDAsyncServer::ConnectedSockets() const {
    std::lock_guard guard(impl_->listMutex);
    return {impl_->list.begin(), impl_->list.end()};
}

std::recursive_mutex& GCDAsyncServer::connectedSocketsLock() const {
    return impl_->listMutex;
}

bool GCDAsyncServer::isFormatJson() const {
    return impl_->isFormatJson.load();
}
void GCDAsyncServer::setIsFormatJson(bool value) {
    impl_->isFormatJson.store(value);
}
bool GCDAsyncServer::rawEnabled() const {
    return impl_->rawEnabled.load();
}
void GCDAsyncServer::setRawEnabled(bool value) {
    impl_->rawEnabled.store(value);
}
bool GCDAsyncServer::isVRXClient() const {
    return impl_->isVRXClient.load();
}
void GCDAsyncServer::setIsVRXClient(bool value) {
    impl_->isVRXClient.store(value);
}

bool GCDAsyncServer::checkInputStream(std::string_view text) {
    const auto check = relay::checkInputStream(text);
    if (check.isConfiguration) {
        impl_->rawEnabled.store(check.rawEnabled);
        impl_->isFormatJson.store(check.isFormatJson);
    }
    return check.isConfiguration;
}

bool GCDAsyncServer::checkKXAndAppsExists() {
    const auto settings = probeSettings();
    const int count =
        connectedApplicationCount(settings.port, settings.tcpTablePath, settings.tcp6TablePath);
    vantrel::log("outputstring = " + vantrel::formatInt(count));
    return count >= 1;
}

void GCDAsyncServer::setProbeSettings(ProbeSettings settings) {
    auto& state = probeState();
    std::lock_guard guard(state.mutex);
    state.settings = std::move(settings);
}

GCDAsyncServer::ProbeSettings GCDAsyncServer::probeSettings() {
    auto& state = probeState();
    std::lock_guard guard(state.mutex);
    return state.settings;
}

} // namespace relay
