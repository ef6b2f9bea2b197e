#include "ui/qt/QtUpdateTransport.h"

#include <QDesktopServices>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <memory>

namespace relay {

QtUpdateTransport::QtUpdateTransport(std::chrono::milliseconds timeout, std::size_t maxBody)
    : timeout_(timeout), maxBody_(maxBody) {}

void QtUpdateTransport::get(const std::string& url, std::function<void(HttpResult)> done) {
    QNetworkRequest request(QUrl(QString::fromStdString(url)));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::UserVerifiedRedirectPolicy);
    request.setTransferTimeout(static_cast<int>(timeout_.count()));
    QNetworkReply* reply = manager_.get(request);

    // What the reply's handlers share; it lives as long as the reply.
    struct Progress {
        std::string current; ///< the address asked last (after redirects)
        HttpResult result;   ///< filled as the answer comes
        std::string refusal; ///< why the transport gave up itself, or empty
    };
    auto progress = std::make_shared<Progress>();
    progress->current = url;
    const std::size_t maxBody = maxBody_;

    connect(reply, &QNetworkReply::redirected, reply, [reply, progress](const QUrl& to) {
        const std::string target = to.toString().toStdString();
        if (isAllowedRedirect(progress->current, target)) {
            progress->current = target;
            emit reply->redirectAllowed();
        } else {
            progress->refusal = "a redirect to " + target + " was refused";
            reply->abort();
        }
    });
    connect(reply, &QNetworkReply::readyRead, reply, [reply, progress, maxBody] {
        if (!progress->refusal.empty()) {
            return;
        }
        const QByteArray chunk = reply->read(static_cast<qint64>(maxBody + 1));
        progress->result.body.append(chunk.constData(), static_cast<std::size_t>(chunk.size()));
        if (progress->result.body.size() > maxBody) {
            // The version file is a few bytes; what is longer is no version file.
            progress->result.truncated = true;
            progress->result.body.resize(maxBody);
            progress->refusal = "the answer is longer than " + std::to_string(maxBody) + " bytes";
            reply->abort();
        }
    });
    connect(reply, &QNetworkReply::finished, reply, [reply, progress, done = std::move(done)] {
        HttpResult result = std::move(progress->result);
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        result.status = status.isValid() ? status.toInt() : 0;
        if (result.truncated) {
            result.ok = true;
        } else if (!progress->refusal.empty()) {
            result.ok = false;
            result.error = progress->refusal;
        } else {
            // An error page is still an answer: its status tells the decision what it was.
            result.ok = result.status != 0;
            if (!result.ok) {
                result.error = reply->errorString().toStdString();
                // The transfer time-out ends the reply as cancelled, which the relay never
                // does otherwise without a refusal of its own.
                result.timedOut = reply->error() == QNetworkReply::OperationCanceledError ||
                                  reply->error() == QNetworkReply::TimeoutError;
            }
        }
        reply->deleteLater();
        done(std::move(result));
    });
}

QtUrlOpener::QtUrlOpener(vantrel::Executor& guiQueue) : guiQueue_(guiQueue) {}

void QtUrlOpener::openUrl(const std::string& url, Opened opened) {
    guiQueue_.post([this, url, opened = std::move(opened)]() mutable {
        const bool started =
            QDesktopServices::openUrl(QUrl(QString::fromStdString(url))) || fallback_.openUrl(url);
        vantrel::mainQueue().post([opened = std::move(opened), started] { opened(started); });
    });
}

} // namespace relay
