#pragma once

#include "platform/Executor.h"
#include "program/XdgOpen.h"
#include "update/UpdateCheck.h"

#include <QNetworkAccessManager>
#include <QObject>

#include <chrono>
#include <cstddef>

namespace relay {

/// Fetches the update server's version file with Qt's network access on the GUI thread.
/// A request ends after `timeout`, a body longer than `maxBody` bytes is cut off (and said
/// so), and a redirect is followed only where isAllowedRedirect allows it.
class QtUpdateTransport final : public QObject, public UpdateTransport {
public:
    static constexpr std::chrono::milliseconds kDefaultTimeout{15000};
    static constexpr std::size_t kDefaultMaxBody = 4096;

    explicit QtUpdateTransport(std::chrono::milliseconds timeout = kDefaultTimeout,
                               std::size_t maxBody = kDefaultMaxBody);

    void get(const std::string& url, std::function<void(HttpResult)> done) override;

private:
    QNetworkAccessManager manager_;
    std::chrono::milliseconds timeout_;
    std::size_t maxBody_;
};

/// Opens addresses in the user's browser through the desktop's services, and with
/// `xdg-open` itself where the platform offers none. Asked on any thread (the core asks on
/// the main queue), it opens on the GUI thread, where Qt's desktop services belong: the
/// opening travels there on `guiQueue`, in its place among the state the GUI is shown, and
/// whether it could be started travels back to the main queue. Made on the GUI thread; it and
/// `guiQueue` must outlive the openings on their way.
class QtUrlOpener final : public UrlOpener {
public:
    explicit QtUrlOpener(vantrel::Executor& guiQueue);

    void openUrl(const std::string& url, Opened opened) override;

private:
    vantrel::Executor& guiQueue_; ///< to the GUI thread
    XdgOpen fallback_;            ///< used on the GUI thread only
};

} // namespace relay
