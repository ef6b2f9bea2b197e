#include "Server/GCDAsyncServer.h"

#include "Server/ConnectedApplicationProbe.h"
#include "Server/InputStreamCheck.h"

#include <atomic>

namespace relay {

struct GCDAsyncServer::Impl {
    GCDAsyncServerSettings settings;
    mutable std::recursive_mutex listMutex;
    std::vector<std::shared_ptr<ClientConnection>> list;
    std::atomic<std::int32_t> acceptCount{0};
    std::atomic<GCDAsyncServerDelegate*> delegate{nullptr};
    std::atomic<bool> isFormatJson{false};
    std::atomic<bool> rawEnabled{false};
    std::atomic<bool> isVRXClient{false};
};

GCDAsyncServer::GCDAsyncServer() : GCDAsyncServer(GCDAsyncServerSettings{}) {}
GCDAsyncServer::GCDAsyncServer(GCDAsyncServerSettings settings) : impl_(std::make_shared<Impl>()) {
    impl_->settings = settings;
}
GCDAsyncServer::~GCDAsyncServer() = default;
void GCDAsyncServer::startListenPort() {}
void GCDAsyncServer::stop() {}
std::uint16_t GCDAsyncServer::listeningPort() const {
    return 0;
}
std::vector<std::string> GCDAsyncServer::listeningAddresses() const {
    return {};
}
GCDAsyncServerDelegate* GCDAsyncServer::delegate() const {
    return impl_->delegate.load();
}
void GCDAsyncServer::setDelegate(GCDAsyncServerDelegate* delegate) {
    impl_->delegate = delegate;
}
std::int32_t GCDAsyncServer::acceptCount() const {
    return impl_->acceptCount.load();
}
void GCDAsyncServer::setAcceptCount(std::int32_t value) {
    impl_->acceptCount = value;
}
std::vector<std::shared_ptr<ClientConnection>> GCDAsyncServer::ConnectedSockets() const {
    std::lock_guard guard(impl_->listMutex);
    return impl_->list;
}
std::recursive_mutex& GCDAsyncServer::connectedSocketsLock() const {
    return impl_->listMutex;
}
bool GCDAsyncServer::isFormatJson() const {
    return impl_->isFormatJson;
}
void GCDAsyncServer::setIsFormatJson(bool value) {
    impl_->isFormatJson = value;
}
bool GCDAsyncServer::rawEnabled() const {
    return impl_->rawEnabled;
}
void GCDAsyncServer::setRawEnabled(bool value) {
    impl_->rawEnabled = value;
}
bool GCDAsyncServer::isVRXClient() const {
    return impl_->isVRXClient;
}
void GCDAsyncServer::setIsVRXClient(bool value) {
    impl_->isVRXClient = value;
}
bool GCDAsyncServer::checkInputStream(std::string_view text) {
    const auto check = relay::checkInputStream(text);
    if (check.isConfiguration) {
        impl_->rawEnabled = check.rawEnabled;
        impl_->isFormatJson = check.isFormatJson;
    }
    return check.isConfiguration;
}
bool GCDAsyncServer::checkKXAndAppsExists() {
    return false;
}
void GCDAsyncServer::setProbeSettings(ProbeSettings) {}
GCDAsyncServer::ProbeSettings GCDAsyncServer::probeSettings() {
    return {};
}

} // namespace relay
