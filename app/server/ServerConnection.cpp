#include "server/ServerConnection.h"

#include "platform/Log.h"
#include "platform/NumberFormat.h"

#include <array>
#include <cerrno>
#include <sys/socket.h>
#include <utility>

namespace relay {

ServerConnection::ServerConnection(std::shared_ptr<ClientServer::Impl> server, tcp::socket socket,
                                   tcp::endpoint remote, tcp::endpoint local)
    : server_(std::move(server)), socket_(std::move(socket)), host_(remote.address().to_string()),
      peer_(tcpEndpointOf(*remote.data())), relayEnd_(tcpEndpointOf(*local.data())),
      framer_(server_->settings.maxLineLength, server_->settings.maxCarriedBlock) {}

void ServerConnection::queueDataWithTimeoutTag(Data data, double /*timeout*/, long /*tag*/) {
    if (!data || data->empty() || isDisconnected()) {
        return;
    }
    if (server_->loop.runsHere()) {
        deliver(std::move(data));
        return;
    }
    // Counted at once, so that a writer pacing itself by the queue sees what it wrote.
    queuedBytes_.fetch_add(data->size(), std::memory_order_relaxed);
    server_->stage(self(), std::move(data));
}

void ServerConnection::sendQueuedData() {
    // On the loop the bytes went out as they were queued.
    if (!server_->loop.runsHere()) {
        server_->handOverStaged();
    }
}

void ServerConnection::disconnect() {
    if (server_->loop.runsHere()) {
        closeBecause({});
    } else if (!isDisconnected()) {
        server_->loop.post([self = self()] { self->closeBecause({}); });
    }
}

void ServerConnection::deliver(Data data) {
    // Bytes another thread wrote before these go first.
    server_->takeStaged();
    if (enqueue(std::move(data), false)) {
        server_->flushSoon(self());
    }
}

bool ServerConnection::enqueue(Data data, bool counted) {
    if (!data || data->empty() || isDisconnected()) {
        return false;
    }
    const std::size_t queued =
        counted ? queuedBytes_.load(std::memory_order_relaxed)
                : queuedBytes_.fetch_add(data->size(), std::memory_order_relaxed) + data->size();
    if (queued > server_->settings.maxQueuedOutput) {
        closeBecause("more than " +
                     vantrel::formatInt(static_cast<long long>(server_->settings.maxQueuedOutput)) +
                     " bytes of output queued");
        return false;
    }
    queue_.push_back(std::move(data));
    return !std::exchange(flushPending_, true);
}

void ServerConnection::flush() {
    flushPending_ = false;
    if (!waitingForRoom_ && !isDisconnected()) {
        sendQueued();
    }
}

void ServerConnection::sendQueued() {
    while (!queue_.empty()) {
        std::array<iovec, kMaxGathered> parts{};
        std::size_t count = 0;
        std::size_t offered = 0;
        for (auto it = queue_.begin(); it != queue_.end() && count < parts.size(); ++it) {
            const std::size_t skip = count == 0 ? frontSent_ : 0;
            parts[count++] = {const_cast<char*>((*it)->data() + skip), (*it)->size() - skip};
            offered += (*it)->size() - skip;
        }
        msghdr message{};
        message.msg_iov = parts.data();
        message.msg_iovlen = count;
        const ssize_t sent =
            ::sendmsg(socket_.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            closeBecause({});
            return;
        }
        const auto taken = sent < 0 ? std::size_t{0} : static_cast<std::size_t>(sent);
        dropSent(taken);
        if (taken < offered) {
            break; // the kernel's buffer is full
        }
    }
    if (queue_.empty()) {
        return;
    }
    // Most sends complete at once; only what the kernel cannot take waits for room.
    waitingForRoom_ = true;
    socket_.async_wait(tcp::socket::wait_write, [self = self()](const std::error_code& ec) {
        self->waitingForRoom_ = false;
        if (self->isDisconnected()) {
            return;
        }
        if (ec) {
            self->closeBecause({});
            return;
        }
        self->sendQueued();
    });
}

void ServerConnection::dropSent(std::size_t sent) {
    queuedBytes_.fetch_sub(sent, std::memory_order_relaxed);
    while (sent > 0) {
        const std::size_t left = queue_.front()->size() - frontSent_;
        if (sent < left) {
            frontSent_ += sent;
            return;
        }
        sent -= left;
        queue_.pop_front();
        frontSent_ = 0;
    }
}

void ServerConnection::start() {
    awaitInput();
}

void ServerConnection::detach() {
    detached_ = true;
    closeBecause({});
}

std::shared_ptr<ServerConnection> ServerConnection::self() {
    return std::static_pointer_cast<ServerConnection>(shared_from_this());
}

void ServerConnection::awaitInput() {
    if (isDisconnected()) {
        return;
    }
    // A read outstanding would hold its buffer for as long as the client sends nothing, which
    // for most clients is for good: a crowd of them would hold a buffer each.
    socket_.async_wait(tcp::socket::wait_read,
                       [self = self()](const std::error_code& ec) { self->didBecomeReadable(ec); });
}

void ServerConnection::didBecomeReadable(const std::error_code& ec) {
    if (isDisconnected()) {
        return;
    }
    if (ec) {
        closeBecause({});
        return;
    }
    std::array<char, server_detail::kReadChunk> buffer;
    std::error_code readError;
    const std::size_t n = socket_.read_some(asio::buffer(buffer), readError);
    if (readError == asio::error::would_block || readError == asio::error::try_again) {
        awaitInput(); // woken with nothing to read after all
        return;
    }
    if (readError == asio::error::eof) {
        endOfInput();
        return;
    }
    if (readError) {
        closeBecause({});
        return;
    }
    framer_.push(std::string_view(buffer.data(), n));
    examineArrivals();
    awaitInput();
}

void ServerConnection::examineArrivals() {
    while (!isDisconnected() && !server_->stopping.load(std::memory_order_acquire)) {
        auto text = framer_.next(isConfigured());
        if (!text) {
            break;
        }
        server_->examine(*this, *text);
    }
    if (framer_.lineTooLong()) {
        closeBecause("a line longer than " +
                     vantrel::formatInt(static_cast<long long>(server_->settings.maxLineLength)) +
                     " bytes without CR LF");
    }
}

void ServerConnection::endOfInput() {
    if (!isConfigured()) {
        closeBecause({});
        return;
    }
    server_->inputEnded(self());
}

void ServerConnection::closeBecause(const std::string& reason) {
    if (closed_.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    if (!reason.empty()) {
        vantrel::log("Closing client " + host_ + ":" + vantrel::formatInt(peer_.port) + ": " +
                     reason);
    }
    std::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    queue_.clear();
    frontSent_ = 0;
    queuedBytes_.store(0, std::memory_order_relaxed);
    // The departure is told once the socket is closed, on the loop's next turn: the probe the
    // departure asks counts a half-closed connection, and this one must no longer look like it.
    asio::post(server_->loop.context(), [self = self()] { self->server_->didDisconnect(self); });
}

} // namespace relay
