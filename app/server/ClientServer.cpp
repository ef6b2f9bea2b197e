#include "server/ClientServer.h"

#include "server/ClientServerImpl.h"
#include "server/ConnectedApplicationProbe.h"
#include "server/InputStreamCheck.h"
#include "server/PeerOwnerLookup.h"
#include "server/ServerConnection.h"

#include "platform/EventLoop.h"
#include "platform/Log.h"
#include "platform/LogFormat.h"
#include "platform/NumberFormat.h"
#include "platform/Utf8.h"

#include <asio.hpp>

#include <algorithm>
#include <filesystem>
#include <future>
#include <malloc.h>
#include <optional>
#include <sys/resource.h>
#include <sys/socket.h>
#include <system_error>
#include <systemd/sd-daemon.h>

namespace relay {

using namespace server_detail;

namespace {

std::string endpointText(const tcp::endpoint& endpoint) {
    const auto address = endpoint.address().to_string();
    const auto host = endpoint.address().is_v6() ? "[" + address + "]" : address;
    return host + ":" + vantrel::formatInt(endpoint.port());
}

/// Says once per client what of its text the relay could not use, with the text's start, so
/// a client that gets nothing is not met with silence. The start is cut at a character
/// boundary and escaped, so a client's bytes cannot forge a log line.
void logMisunderstanding(const ServerConnection& connection, std::string_view text,
                         bool isConfiguration) {
    constexpr std::size_t kShown = 64;
    std::size_t cut = std::min(text.size(), kShown);
    while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) {
        --cut;
    }
    std::string shown = vantrel::escapeControlCharacters(text.substr(0, cut));
    if (cut < text.size()) {
        shown += "...";
    }
    const std::string peer =
        connection.connectedHost() + ":" + vantrel::formatInt(connection.connectedPort());
    vantrel::log(vantrel::LogLevel::Warning,
                 isConfiguration
                     ? "Client " + peer +
                           " sent a configuration whose object cannot be read, so it is served "
                           "with every option off: " +
                           shown
                     : "Client " + peer +
                           " sent no configuration (one object with \"enableRawOutput\" and "
                           "\"format\"), so it receives nothing until it does: " +
                           shown);
}

/// "N descriptors in use, limit M" of this process; at the limit the count may not be
/// readable (reading it takes a descriptor), and then it is the limit.
std::string descriptorUse() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    long inUse = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        ++inUse;
    }
    // The listing holds the descriptor that reads it.
    inUse = error || inUse == 0 ? static_cast<long>(limit.rlim_cur) : inUse - 1;
    return vantrel::formatInt(inUse) + " descriptors in use, limit " +
           vantrel::formatInt(static_cast<long long>(limit.rlim_cur));
}

/// The probe's settings, shared by every caller of the class operation.
struct ProbeState {
    std::mutex mutex;                     ///< guards settings
    ClientServer::ProbeSettings settings; ///< current settings
};

ProbeState& probeState() {
    static ProbeState state;
    return state;
}

/// The probe's answer for `count`, logged.
bool probeAnswer(int count) {
    vantrel::logDebug("outputstring = " + vantrel::formatInt(count));
    return count >= 1;
}

} // namespace

ClientServer::Impl::Impl(ClientServerSettings s)
    : loop(s.loop != nullptr ? *s.loop : vantrel::coreLoop()), settings(std::move(s)),
      owners(std::make_shared<ClientOwnerPolicy>(::geteuid(), settings.owners,
                                                 settings.listenOnAllAddresses)),
      connectionsQuery(std::make_shared<PortConnectionsQuery>(loop)),
      halfClosedLook(loop.context()),
      connectionMemory(std::make_shared<BlockPool>(sizeof(ServerConnection) + kControlBlockBytes)) {
}

void ClientServer::Impl::runOnLoop(const std::function<void()>& work) {
    if (loop.runsHere()) {
        work();
        return;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    asio::post(loop.context(), [&] {
        // What the work cannot get (a descriptor for the socket library's own use, memory)
        // is the caller's to report; left in the handler it would leave the caller waiting.
        try {
            work();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    finished.get();
}

void ClientServer::Impl::queueNotice(Notice notice) {
    notices.push_back(std::move(notice));
    // Told on the next turn, never on the stack of the accept or the close that queued it.
    if (!awaitingProbe && !std::exchange(tellingQueued, true)) {
        asio::post(loop.context(), [self = shared_from_this()] {
            self->tellingQueued = false;
            self->tellNotices();
        });
    }
}

void ClientServer::Impl::tellNotices() {
    // A notice is told once the one before it is over, so one that takes its time (the last
    // departure closes the headset's port) is over before the next is told. What takes time
    // here is the probe's answer: it is asked on the loop and waited for as any socket is,
    // while the loop goes on accepting and serving.
    while (!awaitingProbe && !notices.empty() && !stopping.load(std::memory_order_acquire)) {
        if (!notices.front().arrival) {
            const bool listEmptied = notices.front().listEmptied;
            auto tell = [this](bool inUse) {
                notices.pop_front();
                if (auto* target = delegate.load()) {
                    if (inUse) {
                        target->clientClosed();
                    } else {
                        target->finalConnectionClosed();
                    }
                }
            };
            if (!listEmptied) {
                tell(true);
                continue;
            }
            // Asked after the departure, and no other notice is told before its answer.
            awaitingProbe = true;
            askProbe([self = shared_from_this(), tell](int count) {
                self->awaitingProbe = false;
                if (self->stopping.load(std::memory_order_acquire)) {
                    return;
                }
                tell(probeAnswer(count));
                self->tellNotices();
            });
            return;
        }
        // The arrivals queued now share one answer, gathered after each of them was accepted;
        // those that come while it is gathered make the next round.
        const auto covered = static_cast<std::size_t>(
            std::find_if(notices.begin(), notices.end(),
                         [](const Notice& notice) { return !notice.arrival; }) -
            notices.begin());
        awaitingProbe = true;
        askProbe([self = shared_from_this(), covered](int count) {
            self->awaitingProbe = false;
            auto round = std::make_shared<ArrivalRound>(count);
            for (std::size_t i = 0; i < covered; ++i) {
                if (self->stopping.load(std::memory_order_acquire)) {
                    return;
                }
                const auto notice = std::move(self->notices.front());
                self->notices.pop_front();
                vantrel::log("Accepted client " + notice.host + ":" +
                             vantrel::formatInt(notice.port) +
                             ",accept count = " + vantrel::formatInt(self->acceptCount.load()));
                if (auto* target = self->delegate.load()) {
                    target->addedClientInRound(*round);
                }
            }
            self->tellNotices();
        });
        return;
    }
}

void ClientServer::Impl::askProbe(std::function<void(int)> answer) {
    auto question = [self = shared_from_this(), answer = std::move(answer)]() mutable {
        const auto probe = ClientServer::probeSettings();
        if (probe.tcpTablePath == kKernelTcpTable && probe.tcp6TablePath == kKernelTcp6Table) {
            self->connectionsQuery->ask(probe.port, [probe, answer = std::move(answer)](
                                                        const std::vector<TcpPortSocket>& sockets) {
                answer(connectedApplicationCount(sockets, probe.port, probe.owners.get()));
            });
            return;
        }
        // Tables of files, read at once; answered on the next turn as the kernel's would be.
        const int count = connectedApplicationCount(probe.port, probe.tcpTablePath,
                                                    probe.tcp6TablePath, probe.owners.get());
        asio::post(self->loop.context(), [answer = std::move(answer), count] { answer(count); });
    };
    if (settings.holdProbe) {
        settings.holdProbe(std::move(question));
    } else {
        question();
    }
}

void ClientServer::Impl::bindListeners() {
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
        std::vector<ListenOutcome::Failure> notServed;
        std::uint16_t port = settings.port;
        bool clash = false;
        for (const auto& address : addresses) {
            tcp::acceptor acceptor(loop.context());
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
                notServed.push_back(
                    {endpointText(endpoint), ec, ec == asio::error::address_in_use});
                continue;
            }
            port = acceptor.local_endpoint().port();
            bound.push_back(std::move(acceptor));
        }
        if (clash && attempt + 1 < attempts) {
            continue;
        }
        for (const auto& failure : failures) {
            vantrel::log(vantrel::LogLevel::Error, "Error starting server: " + failure);
        }
        ListenOutcome outcome;
        outcome.failures = std::move(notServed);
        useListeners(std::move(bound), std::move(outcome));
        return;
    }
}

void ClientServer::Impl::adoptListeners() {
    std::vector<tcp::acceptor> adopted;
    ListenOutcome outcome;
    for (const int fd : settings.listenSockets) {
        const std::string name = "socket " + vantrel::formatInt(fd) + " from systemd";
        // A unit may pass anything (a datagram socket, a FIFO, a connection of Accept=yes):
        // only a listening TCP socket can be served on.
        std::error_code ec;
        if (sd_is_socket(fd, AF_UNSPEC, 0, -1) <= 0) {
            ec = std::make_error_code(std::errc::not_a_socket);
        } else if (sd_is_socket_inet(fd, AF_UNSPEC, SOCK_STREAM, -1, 0) <= 0) {
            ec = std::make_error_code(std::errc::wrong_protocol_type);
        } else if (sd_is_socket_inet(fd, AF_UNSPEC, SOCK_STREAM, 1, 0) <= 0) {
            ec = std::make_error_code(std::errc::invalid_argument); // connected, not listening
        }
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (!ec && ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ec = {errno, std::system_category()};
        }
        tcp::acceptor acceptor(loop.context());
        if (!ec) {
            acceptor.assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
        }
        if (ec) {
            vantrel::log(vantrel::LogLevel::Error, "Error starting server: " + name + ": " +
                                                       ec.message() +
                                                       " (only listening TCP sockets are served)");
            outcome.failures.push_back({name, ec, false});
            ::close(fd); // of no use to anyone else either
            continue;
        }
        adopted.push_back(std::move(acceptor));
    }
    useListeners(std::move(adopted), std::move(outcome));
}

void ClientServer::Impl::useListeners(std::vector<tcp::acceptor> bound, ListenOutcome outcome) {
    std::vector<std::string> texts;
    for (auto& acceptor : bound) {
        std::error_code ec;
        texts.push_back(endpointText(acceptor.local_endpoint(ec)));
    }
    outcome.listening = texts;
    {
        std::lock_guard guard(addressMutex);
        boundAddresses = std::move(texts);
    }
    acceptors = std::move(bound);
    // One per listener, re-armed at each failure. Timers share the event loop's one timer
    // descriptor, made with the loop, so arming one at the descriptor limit takes none.
    acceptRetries.clear();
    for (std::size_t i = 0; i < acceptors.size(); ++i) {
        acceptRetries.push_back(std::make_unique<asio::steady_timer>(loop.context()));
    }
    waitingForDescriptor.assign(acceptors.size(), false);
    if (!acceptors.empty()) {
        std::error_code ec;
        const auto port = acceptors.front().local_endpoint(ec).port();
        boundPort.store(port);
        listening.store(true);
        outcome.port = port;
    }
    if (settings.onListenOutcome) {
        settings.onListenOutcome(outcome);
    }
}

void ClientServer::Impl::startAccept(std::size_t index) {
    acceptors[index].async_accept(
        [self = shared_from_this(), index](const std::error_code& ec, tcp::socket socket) {
            self->didAccept(index, ec, std::move(socket));
        });
}

void ClientServer::Impl::didAccept(std::size_t index, const std::error_code& ec,
                                   tcp::socket socket) {
    if (!listening.load() || ec == asio::error::operation_aborted) {
        return;
    }
    if (ec) {
        // Out of descriptors, say: the listener must not stop for good, so it pauses briefly,
        // each listener on its own timer.
        const bool outOfDescriptors = ec == asio::error::no_descriptors || ec.value() == ENFILE;
        if (!outOfDescriptors) {
            vantrel::log(vantrel::LogLevel::Warning, "Accept failed: " + ec.message());
        } else if (lastDescriptorFailure = std::chrono::steady_clock::now(); !atDescriptorLimit) {
            // Once per stretch at the limit, not every retry.
            atDescriptorLimit = true;
            vantrel::log(vantrel::LogLevel::Warning,
                         "Accept failed: " + ec.message() + " (" + descriptorUse() +
                             "); new clients wait until descriptors are free");
        }
        if (outOfDescriptors && !waitingForDescriptor[index]) {
            // Traced per listener, each time it turns from accepting to waiting: the warning
            // above says only that some listener does.
            waitingForDescriptor[index] = true;
            std::error_code ignored;
            vantrel::logDebug("Listener " + endpointText(acceptors[index].local_endpoint(ignored)) +
                              " waits for a free descriptor");
        }
        auto& retry = acceptRetries[index];
        retry->expires_after(kAcceptRetry);
        retry->async_wait([self = shared_from_this(), index](const std::error_code& waitError) {
            if (!waitError && self->listening.load()) {
                self->startAccept(index);
            }
        });
        return;
    }
    waitingForDescriptor[index] = false;
    // A single descriptor freed for a moment is no end of the stretch: a quiet second is.
    if (atDescriptorLimit &&
        std::chrono::steady_clock::now() - lastDescriptorFailure >= kDescriptorLimitQuiet) {
        atDescriptorLimit = false;
        vantrel::log("Accepting clients again (" + descriptorUse() + ")");
    }
    std::error_code remoteError;
    std::error_code localError;
    const auto remote = socket.remote_endpoint(remoteError);
    const auto local = socket.local_endpoint(localError);
    if (!remoteError && !localError && admits(socket, remote, local)) {
        std::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        socket.non_blocking(true, ignored);
        auto connection = std::allocate_shared<ServerConnection>(
            BlockPoolAllocator<ServerConnection>(connectionMemory), shared_from_this(),
            std::move(socket), remote, local);
        {
            std::lock_guard guard(listMutex);
            list.push_back(connection);
            connectionsPeak = std::max(connectionsPeak, list.size());
            acceptCount.fetch_add(1);
        }
        queueNotice({true, connection->connectedHost(), remote.port()});
        connection->start();
    }
    // A peer gone before its address could be read, or refused, never counted as a client.
    startAccept(index);
}

bool ClientServer::Impl::admits(tcp::socket& socket, const tcp::endpoint& remote,
                                const tcp::endpoint& local) {
    if (!owners->checksOwners()) {
        return true;
    }
    const auto owner =
        findPeerOwner(tcpEndpointOf(*remote.data()), tcpEndpointOf(*local.data()), ownerQuery);
    const auto verdict = owners->admit(owner);
    if (verdict.accepted) {
        return true;
    }
    std::error_code ignored;
    socket.close(ignored);
    // Every refusal is traced; the user is told once a minute per refused user.
    const bool known = owner.kind == PeerOwner::Kind::User;
    const auto peer = endpointText(remote);
    vantrel::logDebug("Refused client " + peer +
                      (known ? " of user " + vantrel::formatInt(owner.uid) : ", user unknown"));
    if (verdict.tell) {
        vantrel::log(vantrel::LogLevel::Notice,
                     known ? ClientOwnerPolicy::refusalText(owner.uid, userName(owner.uid))
                           : "Refused a connection from " + peer +
                                 ", whose user could not be found (it may have left "
                                 "already): readings go only to your own programs; see "
                                 "--allow-user");
    }
    return false;
}

void ClientServer::Impl::inputEnded(const std::shared_ptr<ServerConnection>& connection) {
    if (!listening.load() || connection->isDisconnected()) {
        return;
    }
    // Until something is written to it, a connection whose client closed its socket looks
    // like one whose client only shut its sending side: kept, it would count as an
    // application for as long as the headset sends nothing.
    if (!peerHoldsItsEnd(*connection)) {
        connection->disconnect();
        return;
    }
    vantrel::logDebug("Client " + connection->connectedHost() + ":" +
                      vantrel::formatInt(connection->connectedPort()) + " closed its sending side");
    halfClosed.push_back(connection);
    if (halfClosed.size() == 1) {
        armHalfClosedLook();
    }
}

bool ClientServer::Impl::peerHoldsItsEnd(const ServerConnection& connection) {
    // A socket its program closed is still answered for while the kernel winds it down, but
    // with no owner: it belongs to no program any more.
    return findPeerOwner(connection.peer(), connection.relayEnd(), ownerQuery).kind ==
           PeerOwner::Kind::User;
}

void ClientServer::Impl::armHalfClosedLook() {
    halfClosedLook.expires_after(kHalfClosedLookInterval);
    halfClosedLook.async_wait([self = shared_from_this()](const std::error_code& ec) {
        if (!ec && self->listening.load()) {
            self->lookAtHalfClosed();
        }
    });
}

void ClientServer::Impl::lookAtHalfClosed() {
    std::erase_if(halfClosed, [this](const std::weak_ptr<ServerConnection>& held) {
        const auto connection = held.lock();
        if (!connection || connection->isDisconnected()) {
            return true;
        }
        if (peerHoldsItsEnd(*connection)) {
            return false;
        }
        connection->disconnect();
        return true;
    });
    if (!halfClosed.empty()) {
        armHalfClosedLook();
    }
}

void ClientServer::Impl::didDisconnect(const std::shared_ptr<ServerConnection>& connection) {
    if (connection->detached()) {
        return;
    }
    vantrel::logDebug("socket close with prot:" + vantrel::formatInt(connection->localPort()));
    bool listEmptied = false;
    std::int32_t remaining = 0;
    {
        std::lock_guard guard(listMutex);
        const auto found = std::find(list.begin(), list.end(), connection);
        if (found == list.end()) {
            return;
        }
        list.erase(found);
        remaining = acceptCount.fetch_sub(1) - 1;
        listEmptied = list.empty();
        if (list.size() * 4 <= connectionsPeak && connectionsPeak >= kTrimAfterPeak) {
            // A burst of clients leaves the allocator holding what their connections and
            // queued tasks took; once most of them have gone it goes back to the system.
            connectionsPeak = list.size();
            asio::post(loop.context(), [] { ::malloc_trim(0); });
        }
    }
    vantrel::log("Client " + connection->connectedHost() + ":" +
                 vantrel::formatInt(connection->connectedPort()) +
                 " left,accept count = " + vantrel::formatInt(remaining));
    Notice departure;
    departure.arrival = false;
    departure.listEmptied = listEmptied;
    queueNotice(std::move(departure));
}

void ClientServer::Impl::examine(ServerConnection& connection, const std::string& text) {
    if (!vantrel::isValidUtf8(text)) {
        vantrel::log(vantrel::LogLevel::Warning,
                     "Error converting received data into UTF-8 String");
        return;
    }
    // Each connection gets the values computed from its own text.
    const auto check = relay::checkInputStream(text);
    if (check.isConfiguration) {
        connection.setIsFormatJson(check.isFormatJson);
        connection.setRawEnabled(check.rawEnabled);
        connection.setLineDelimited(check.lineDelimited);
    }
    if ((!check.isConfiguration || !check.objectRead) && connection.firstMisunderstanding()) {
        logMisunderstanding(connection, text, check.isConfiguration);
    }
    connection.setConfigured(check.isConfiguration);
    if (check.isConfiguration) {
        if (auto* target = delegate.load()) {
            target->clientConfigured(connection);
        }
    }
}

void ClientServer::Impl::stage(std::shared_ptr<ServerConnection> connection,
                               ClientConnection::Data data) {
    std::lock_guard guard(stagedMutex);
    staged.push_back({std::move(connection), std::move(data)});
    anyStaged.store(true, std::memory_order_release);
}

void ClientServer::Impl::handOverStaged() {
    {
        std::lock_guard guard(stagedMutex);
        if (staged.empty() || std::exchange(stagedHandedOver, true)) {
            return;
        }
    }
    // One task for everything staged meanwhile: a batch for a thousand clients wakes the
    // loop once.
    asio::post(loop.context(), [self = shared_from_this()] { self->takeStaged(); });
}

void ClientServer::Impl::takeStaged() {
    // Each delivery takes what was staged before it: while these are delivered, what other
    // threads stage meanwhile comes after them, by the next task.
    if (takingStaged || !anyStaged.load(std::memory_order_acquire)) {
        return;
    }
    takingStaged = true;
    std::vector<Staged> taken;
    {
        std::lock_guard guard(stagedMutex);
        taken.swap(staged);
        stagedHandedOver = false;
        anyStaged.store(false, std::memory_order_relaxed);
    }
    // All of it is queued first and each connection then sent to once: when the loop comes
    // late, the batches that waited go out together in one gathered send per client.
    std::vector<ServerConnection*> touched;
    for (auto& write : taken) {
        if (write.connection->enqueue(std::move(write.data), true)) {
            touched.push_back(write.connection.get());
        }
    }
    for (auto* connection : touched) {
        connection->flush(); // `taken` keeps it alive
    }
    takingStaged = false;
}

void ClientServer::Impl::flushSoon(std::shared_ptr<ServerConnection> connection) {
    unflushed.push_back(std::move(connection));
    if (unflushed.size() > 1) {
        return; // the flush is queued already
    }
    asio::post(loop.context(), [self = shared_from_this()] {
        auto due = std::move(self->unflushed);
        self->unflushed.clear();
        for (const auto& connection : due) {
            connection->flush();
        }
    });
}

void ClientServer::Impl::stopOnLoop() {
    listening.store(false);
    for (auto& acceptor : acceptors) {
        std::error_code ignored;
        acceptor.close(ignored);
    }
    for (auto& retry : acceptRetries) {
        if (retry) {
            retry->cancel();
        }
    }
    halfClosedLook.cancel();
    halfClosed.clear();
    {
        std::lock_guard guard(addressMutex);
        boundAddresses.clear();
    }
    boundPort.store(0);
    std::vector<std::shared_ptr<ClientConnection>> dropped;
    {
        std::lock_guard guard(listMutex);
        dropped.swap(list);
    }
    {
        std::lock_guard guard(stagedMutex);
        staged.clear();
        anyStaged.store(false, std::memory_order_relaxed);
    }
    for (const auto& connection : dropped) {
        static_cast<ServerConnection&>(*connection).detach();
    }
}

void ClientServer::Impl::shutdown() {
    std::call_once(shutdownOnce, [this] {
        runOnLoop([this] {
            stopOnLoop();
            stopping.store(true, std::memory_order_release);
            notices.clear();
            connectionsQuery->close();
            // The probe asks no kernel through a server that is gone.
            auto probe = ClientServer::probeSettings();
            if (probe.kernel.lock() == connectionsQuery) {
                probe.kernel.reset();
                ClientServer::setProbeSettings(std::move(probe));
            }
        });
    });
}

ClientServer::ClientServer() : ClientServer(ClientServerSettings{}) {}

ClientServer::ClientServer(ClientServerSettings settings)
    : impl_(std::make_shared<Impl>(std::move(settings))) {}

ClientServer::~ClientServer() {
    impl_->shutdown();
}

void ClientServer::shutdown() {
    impl_->shutdown();
}

void ClientServer::startListenPort() {
    vantrel::logDebug("TCP port is " + vantrel::formatInt(impl_->settings.port));
    impl_->runOnLoop([impl = impl_.get()] {
        if (impl->listening.load()) {
            return;
        }
        if (impl->settings.listenSockets.empty()) {
            impl->bindListeners();
        } else {
            impl->adoptListeners();
        }
        if (!impl->listening.load()) {
            return;
        }
        auto probe = probeSettings();
        probe.port = impl->boundPort.load();
        probe.owners = impl->owners;
        probe.kernel = impl->connectionsQuery;
        setProbeSettings(probe);
        for (std::size_t i = 0; i < impl->acceptors.size(); ++i) {
            impl->startAccept(i);
        }
    });
}

std::vector<int> ClientServer::socketsFromServiceManager() {
    // Unsetting the variables keeps a child from taking the sockets for its own; LISTEN_PID
    // already makes it ignore them, so this is belt and braces for programs that skip that.
    const int count = sd_listen_fds(1);
    std::vector<int> sockets;
    for (int i = 0; i < count; ++i) {
        sockets.push_back(SD_LISTEN_FDS_START + i);
    }
    return sockets;
}

void ClientServer::stop() {
    const auto bound = impl_->boundPort.load();
    const auto port = bound != 0 ? bound : impl_->settings.port;
    impl_->runOnLoop([impl = impl_.get()] { impl->stopOnLoop(); });
    vantrel::log("Stop to listen TCP port " + vantrel::formatInt(port) + ".");
}

std::uint16_t ClientServer::listeningPort() const {
    return impl_->boundPort.load();
}

std::vector<std::string> ClientServer::listeningAddresses() const {
    std::lock_guard guard(impl_->addressMutex);
    return impl_->boundAddresses;
}

ClientServerDelegate* ClientServer::delegate() const {
    return impl_->delegate.load();
}

void ClientServer::setDelegate(ClientServerDelegate* delegate) {
    impl_->delegate.store(delegate);
}

std::int32_t ClientServer::acceptCount() const {
    return impl_->acceptCount.load();
}

std::vector<std::shared_ptr<ClientConnection>> ClientServer::ConnectedSockets() const {
    std::lock_guard guard(impl_->listMutex);
    return impl_->list;
}

const std::vector<std::shared_ptr<ClientConnection>>& ClientServer::connectionsOnLoop() const {
    return impl_->list;
}

bool ClientServer::runsOnLoop() const {
    return impl_->loop.runsHere();
}

namespace {

/// The probe's count by its current settings.
int probeCount() {
    const auto settings = ClientServer::probeSettings();
    const auto kernel = settings.kernel.lock();
    return connectedApplicationCount(settings.port, settings.tcpTablePath, settings.tcp6TablePath,
                                     settings.owners.get(), kernel.get());
}

} // namespace

bool ClientServer::otherClientsConnected() {
    return probeAnswer(probeCount());
}

bool ArrivalRound::otherClientsConnected() {
    if (!count_) {
        count_ = probeCount();
    }
    return probeAnswer(*count_);
}

void ClientServer::setProbeSettings(ProbeSettings settings) {
    auto& state = probeState();
    std::lock_guard guard(state.mutex);
    state.settings = std::move(settings);
}

ClientServer::ProbeSettings ClientServer::probeSettings() {
    auto& state = probeState();
    std::lock_guard guard(state.mutex);
    return state.settings;
}

} // namespace relay
