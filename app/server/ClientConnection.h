#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace relay {

/// One accepted client TCP connection with the relay's flags and an ordered, bounded write
/// queue. Owned by shared pointers (the server's list, snapshots, pending I/O); every member is
/// safe to call from any thread. The connection's socket is written on the server's loop alone:
/// bytes written there are queued and sent at once, bytes written elsewhere are handed to the
/// loop (in one task for everything written meanwhile) and queued behind what came before.
class ClientConnection : public std::enable_shared_from_this<ClientConnection> {
public:
    /// Bytes handed to writes: shared so one formatted record goes to many clients uncopied.
    using Data = std::shared_ptr<const std::string>;

    virtual ~ClientConnection() = default;
    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;

    /// The client's last examined text was a configuration object; only such clients are served.
    bool isConfigured() const { return configured_.load(std::memory_order_acquire); }
    /// Sets `isConfigured`.
    void setConfigured(bool value) { configured_.store(value, std::memory_order_release); }
    /// The client asked for raw samples.
    bool rawEnabled() const { return rawEnabled_.load(std::memory_order_acquire); }
    /// Sets `rawEnabled`.
    void setRawEnabled(bool value) { rawEnabled_.store(value, std::memory_order_release); }
    /// The client asked for the format "Json".
    bool isFormatJson() const { return isFormatJson_.load(std::memory_order_acquire); }
    /// Sets `isFormatJson`.
    void setIsFormatJson(bool value) { isFormatJson_.store(value, std::memory_order_release); }
    /// The client asked for line mode: each record one compact line ending in LF alone, the
    /// no-contact and link-lost records included, in place of the relay's usual endings.
    bool lineDelimited() const { return lineDelimited_.load(std::memory_order_acquire); }
    /// Sets `lineDelimited`.
    void setLineDelimited(bool value) { lineDelimited_.store(value, std::memory_order_release); }

    /// Claims the link-lost record of failure `failure` (numbered upwards from 1) for this
    /// client: true for the first caller, false once it or a later failure's was claimed, so
    /// two writers that meet at one failure write it once.
    bool claimLinkLost(std::uint64_t failure) { return claim(linkLostClaimed_, failure); }
    /// Claims the no-contact record of opening `opening` (numbered upwards from 1) for this
    /// client, as claimLinkLost does for a failure's record.
    bool claimNoContact(std::uint64_t opening) { return claim(noContactClaimed_, opening); }

    /// Queues `data` behind earlier writes and sends it (queueDataWithTimeoutTag, then
    /// sendQueuedData); never waits for the client. `timeout` in seconds, negative for none (the
    /// relay always passes -1). `tag` 1 marks record writes. Writes to a closed connection are
    /// dropped; one that would queue more than the server's bound closes the connection.
    void writeDataWithTimeoutTag(Data data, double timeout, long tag) {
        queueDataWithTimeoutTag(std::move(data), timeout, tag);
        sendQueuedData();
    }
    /// Copies `bytes` once and writes them as above.
    void writeDataWithTimeoutTag(std::string_view bytes, double timeout, long tag) {
        writeDataWithTimeoutTag(std::make_shared<const std::string>(bytes), timeout, tag);
    }
    /// Queues `data` behind earlier writes. On the server's loop it is sent at once; elsewhere
    /// it is held, without a system call, until sendQueuedData (of any connection) hands what
    /// is held to the loop, so a batch for many clients wakes the loop once. Writes to a closed
    /// connection are dropped.
    virtual void queueDataWithTimeoutTag(Data data, double timeout, long tag) = 0;
    /// Hands what other threads queued to the loop, which sends it in order; nothing to do on
    /// the loop itself.
    virtual void sendQueuedData() = 0;

    /// Remote address as text ("127.0.0.1", "::1").
    virtual std::string connectedHost() const = 0;
    /// Remote port.
    virtual std::uint16_t connectedPort() const = 0;
    /// The relay's own port of this connection.
    virtual std::uint16_t localPort() const = 0;
    /// Bytes queued or being sent and not yet taken by the kernel.
    virtual std::size_t queuedOutputBytes() const = 0;
    /// Whether the connection has closed (or is closing); writes are then dropped.
    virtual bool isDisconnected() const = 0;
    /// Closes the connection; the server's normal disconnect path follows.
    virtual void disconnect() = 0;

protected:
    ClientConnection() = default;

private:
    std::atomic<bool> configured_{false};   ///< see isConfigured()
    std::atomic<bool> rawEnabled_{false};   ///< see rawEnabled()
    std::atomic<bool> isFormatJson_{false}; ///< see isFormatJson()

    std::atomic<bool> lineDelimited_{false}; ///< see lineDelimited()

    std::atomic<std::uint64_t> linkLostClaimed_{0};  ///< see claimLinkLost()
    std::atomic<std::uint64_t> noContactClaimed_{0}; ///< see claimNoContact()

    static bool claim(std::atomic<std::uint64_t>& claimed, std::uint64_t number) {
        std::uint64_t seen = claimed.load();
        while (seen < number) {
            if (claimed.compare_exchange_weak(seen, number)) {
                return true;
            }
        }
        return false;
    }
};

} // namespace relay
