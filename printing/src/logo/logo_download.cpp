/*
 * Fetches a picture over HTTP in a coroutine that waits for the reply to finish while signal
 * handlers enforce the limits. The handlers share the body, the timer, the connected flag and the
 * failure reason with it by reference. A handler that finds a limit broken records the reason and
 * queues an abort; that finishes the reply, the coroutine resumes and the reason is thrown. One
 * single-shot timer serves both phases, restarted with the limit of the current one.
 */
#include "printing/src/logo/logo_download.h"

#include <QCoroSignal>
#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QScopeGuard>
#include <QTimer>
#include <QUrl>

#include <optional>
#include <utility>

namespace kelmor {

namespace {

// A URL with a web scheme but no host fails as well.
bool isWebUrl(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == "http" || scheme == "https") && !url.host().isEmpty();
}

std::string millis(std::chrono::milliseconds duration) {
    return std::to_string(duration.count()) + " ms";
}

std::string tooLargeMessage(std::int64_t size, std::int64_t limit) {
    return "logo of " + std::to_string(size) + " bytes refused (at most " + std::to_string(limit) +
           ")";
}

}  // namespace

std::string displayUrl(std::string_view url) {
    const QUrl parsed(QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size())));
    // Text that does not parse cannot be split into parts to drop, so none of it is shown.
    if (!parsed.isValid()) return "(invalid URL)";
    return parsed.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment)
        .toString()
        .toStdString();
}

QCoro::Task<QByteArray> downloadLogo(std::string url, LogoDownloadLimits limits) {
    const QUrl target(QString::fromStdString(url), QUrl::StrictMode);
    if (!isWebUrl(target)) {
        throw LogoDownloadError("refused logo URL " + displayUrl(url) +
                                ": only http and https are fetched");
    }

    // Deleted later, never here: the reply may finish from inside one of its own signals (an
    // abort), and this coroutine resumes and ends right there.
    auto* manager = new QNetworkAccessManager;
    QNetworkRequest request(target);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::UserVerifiedRedirectPolicy);
    request.setMaximumRedirectsAllowed(limits.maxRedirects);
    QNetworkReply* reply = manager->get(request);
    // Bounds what the reply holds unread, so that the size check in the readyRead handler runs
    // while data is still arriving.
    reply->setReadBufferSize(64 * 1024);

    QByteArray body;
    std::optional<std::string> failure;
    bool connected = false;
    QTimer timer;
    timer.setSingleShot(true);
    // The handlers refer to locals of this frame, and the reply lives on until the event loop
    // deletes its manager, so they are disconnected first. Declared after those locals, the guard
    // runs before they are destroyed.
    const auto cleanup = qScopeGuard([&] {
        timer.stop();
        QObject::disconnect(reply, nullptr, nullptr, nullptr);
        manager->deleteLater();
    });
    // The abort is queued so that no handler below runs on after the reply has finished.
    const auto fail = [&](std::string reason) {
        // The first reason stands; whatever follows while the abort is pending cannot replace it.
        if (failure) return;
        failure = std::move(reason);
        timer.stop();
        QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
    };

    QObject::connect(&timer, &QTimer::timeout, [&] {
        fail(connected ? "no data for " + millis(limits.readTimeout)
                       : "no connection within " + millis(limits.connectTimeout));
    });
    QObject::connect(reply, &QNetworkReply::requestSent, [&] {
        if (failure) return;
        connected = true;
        timer.start(limits.readTimeout);
    });
    QObject::connect(reply, &QNetworkReply::redirected, [&](const QUrl& next) {
        if (failure) return;
        if (!isWebUrl(next)) {
            fail("refused redirect to " + displayUrl(next.toString().toStdString()) +
                 ": only http and https are fetched");
            return;
        }
        // Each hop starts afresh: the body gathered so far is dropped, and the connection limit
        // applies until the next request is sent.
        body.clear();
        connected = false;
        timer.start(limits.connectTimeout);
        // Under the user-verified policy a redirect is followed only after this signal; a refused
        // target returns above without it.
        emit reply->redirectAllowed();
    });
    const auto tooLarge = [&](std::int64_t size) { fail(tooLargeMessage(size, limits.maxBytes)); };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, [&] {
        if (failure) return;
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // A redirect's own length is not held against the limit: 302 / 100 is 3. The header may be
        // absent, so received bytes are counted as well.
        if (status / 100 != 3 && length.isValid() && length.toLongLong() > limits.maxBytes)
            tooLarge(length.toLongLong());
    });
    QObject::connect(reply, &QNetworkReply::readyRead, [&] {
        if (failure) return;
        body += reply->readAll();
        // A body of exactly maxBytes passes: with the default limit, 2097152 bytes are accepted
        // and 2097153 refused.
        if (body.size() > limits.maxBytes) {
            tooLarge(body.size());
            return;
        }
        timer.start(limits.readTimeout);
    });

    timer.start(limits.connectTimeout);
    if (!reply->isFinished()) co_await qCoro(reply, &QNetworkReply::finished);
    timer.stop();
    // Tested before the reply's own error, which after an abort would only report a cancelled
    // operation.
    if (failure) throw LogoDownloadError(*failure);
    // Data can still be unread when the reply finishes, so the size is checked once more.
    body += reply->readAll();
    if (body.size() > limits.maxBytes) {
        throw LogoDownloadError(tooLargeMessage(body.size(), limits.maxBytes));
    }
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Comes before error(), so that a missing picture is reported as "HTTP 404" and not in Qt's
    // wording.
    if (status.isValid() && (status.toInt() < 200 || status.toInt() > 299))
        throw LogoDownloadError("HTTP " + std::to_string(status.toInt()));
    if (reply->error() != QNetworkReply::NoError)
        throw LogoDownloadError(reply->errorString().toStdString());
    if (!status.isValid()) throw LogoDownloadError("no HTTP answer");
    co_return body;
}

}  // namespace kelmor
