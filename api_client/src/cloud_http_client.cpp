#include "api_client/src/cloud_http_client.h"

#include "api_client/src/interceptors/cloud_interceptor.h"
#include "core/utils/json_parse.h"
#include "core/utils/json_text.h"

#include <QCoroSignal>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace kelmor {

const char* cloudErrorKindName(CloudErrorKind kind) {
    switch (kind) {
        case CloudErrorKind::connectTimeout: return "connect timeout";
        case CloudErrorKind::sendTimeout: return "send timeout";
        case CloudErrorKind::receiveTimeout: return "receive timeout";
        case CloudErrorKind::connectionFailure: return "connection failure";
        case CloudErrorKind::badAnswer: return "bad answer";
        case CloudErrorKind::cancelled: return "cancelled";
        case CloudErrorKind::other: return "other";
    }
    return "other";
}

namespace {

bool sameName(std::string_view a, std::string_view b) {
    return qstrnicmp(a.data(), static_cast<qsizetype>(a.size()), b.data(),
                     static_cast<qsizetype>(b.size())) == 0;
}

}  // namespace

CloudHeaders::CloudHeaders(std::initializer_list<std::pair<std::string, std::string>> headers) {
    for (const auto& [name, value] : headers)
        set(name, value);
}

void CloudHeaders::set(std::string name, std::string value) {
    remove(name);
    entries_.emplace_back(std::move(name), std::move(value));
}

void CloudHeaders::remove(std::string_view name) {
    std::erase_if(entries_, [name](const auto& e) { return sameName(e.first, name); });
}

std::optional<std::string> CloudHeaders::get(std::string_view name) const {
    for (const auto& [n, v] : entries_) {
        if (sameName(n, name)) return v;
    }
    return std::nullopt;
}

struct CloudHttpTransport {
    CloudHttpOptions options;
    // With extra roots only; otherwise each request takes the process's default as it is then,
    // since start-up installs the shipped roots there while the first clients are being made.
    std::optional<QSslConfiguration> tls;
    QNetworkAccessManager manager;
};

namespace {

using std::chrono::milliseconds;

struct ReplyDeleter {
    void operator()(QNetworkReply* reply) const { reply->deleteLater(); }
};

// The TLS settings of a request: the process's default roots, and the extra ones when given.
QSslConfiguration tlsConfiguration(const std::string& extraRootsPem);

bool hasLineBreak(const std::string& text) {
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

QUrl urlOf(const CloudHttpOptions& options, const CloudRequest& request) {
    std::string base = options.baseUrl;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    std::string target = base + (request.path.starts_with('/') ? "" : "/") + request.path;
    QUrl url(QString::fromStdString(target));
    if (!request.query.empty()) {
        // Every byte outside the unreserved set is escaped, so that "&", "=" and "+" inside a
        // value stay part of it.
        QByteArray query;
        for (const auto& [name, value] : request.query) {
            if (!query.isEmpty()) query += '&';
            query += QUrl::toPercentEncoding(QString::fromStdString(name));
            query += '=';
            query += QUrl::toPercentEncoding(QString::fromStdString(value));
        }
        url.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
    }
    return url;
}

bool isJsonContentType(const QVariant& contentType) {
    return contentType.toString().contains(QLatin1String("json"), Qt::CaseInsensitive);
}

std::string timeoutMessage(CloudErrorKind kind, milliseconds limit) {
    return std::string(cloudErrorKindName(kind)) + " (" + std::to_string(limit.count()) + " ms)";
}

// Network-layer failures of Qt (no usable answer) by kind; HTTP-level error codes are left to
// the status rule.
std::optional<CloudErrorKind> transportFailureKind(QNetworkReply::NetworkError error,
                                                   CloudErrorKind phase) {
    switch (error) {
        case QNetworkReply::NoError: return std::nullopt;
        case QNetworkReply::OperationCanceledError: return CloudErrorKind::cancelled;
        case QNetworkReply::TimeoutError: return phase;
        case QNetworkReply::ConnectionRefusedError:
        case QNetworkReply::RemoteHostClosedError:
        case QNetworkReply::HostNotFoundError:
        case QNetworkReply::TemporaryNetworkFailureError:
        case QNetworkReply::NetworkSessionFailedError:
        case QNetworkReply::UnknownNetworkError: return CloudErrorKind::connectionFailure;
        default: break;
    }
    const int code = static_cast<int>(error);
    if (code >= 101 && code <= 199) return CloudErrorKind::connectionFailure;  // proxy
    if (code < 100) return CloudErrorKind::other;  // TLS refusal, redirect loops, …
    return std::nullopt;
}

QCoro::Task<CloudResponse> perform(std::shared_ptr<CloudHttpTransport> transport,
                                   CloudRequest request) {
    const CloudHttpOptions& options = transport->options;
    for (const auto& [name, value] : request.headers.all()) {
        // A line break would let a value (an idempotency key a terminal chose) add headers.
        if (hasLineBreak(name) || hasLineBreak(value)) {
            throw CloudClientError(CloudErrorKind::other, "header " + name + " holds a line break",
                                   request);
        }
    }
    QByteArray payload;
    const bool hasBody = !request.body.is_null();
    if (hasBody) {
        try {
            payload = QByteArray::fromStdString(encodeJson(request.body));
        } catch (const std::exception& e) {
            throw CloudClientError(CloudErrorKind::other,
                                   std::string("request body cannot be encoded: ") + e.what(),
                                   request);
        }
    }

    QNetworkRequest out(urlOf(options, request));
    out.setSslConfiguration(transport->tls ? *transport->tls : tlsConfiguration({}));
    // HTTP/1.1 only: its signals mark where connecting ends and waiting for the answer
    // begins, which the three time-outs need.
    out.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    // The cloud session is the bearer token alone.
    out.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    out.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    out.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
    if (hasBody && !request.headers.has("Content-Type"))
        out.setRawHeader("Content-Type", "application/json");
    for (const auto& [name, value] : request.headers.all())
        out.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));

    const QByteArray verb = QByteArray::fromStdString(request.method);
    const bool writes =
        hasBody || request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
    std::unique_ptr<QNetworkReply, ReplyDeleter> reply(
        writes ? transport->manager.sendCustomRequest(out, verb, payload)
               : transport->manager.sendCustomRequest(out, verb));

    struct Phase {
        CloudErrorKind kind = CloudErrorKind::connectTimeout;
        milliseconds limit{0};
        bool expired = false;
    };
    auto phase = std::make_shared<Phase>();
    const milliseconds receiveLimit = request.receiveTimeout.value_or(options.receiveTimeout);
    auto* timer = new QTimer(reply.get());
    timer->setSingleShot(true);
    const auto enter = [timer, phase](CloudErrorKind kind, milliseconds limit) {
        phase->kind = kind;
        phase->limit = limit;
        timer->start(limit);
    };
    enter(CloudErrorKind::connectTimeout, options.connectTimeout);
    QNetworkReply* r = reply.get();
    QObject::connect(timer, &QTimer::timeout, r, [r, phase] {
        phase->expired = true;
        r->abort();
    });
    const milliseconds sendLimit = options.sendTimeout;
    QObject::connect(r, &QNetworkReply::encrypted, timer, [phase, enter, sendLimit] {
        if (phase->kind == CloudErrorKind::connectTimeout)
            enter(CloudErrorKind::sendTimeout, sendLimit);
    });
    // While the body goes out, each accepted piece restarts the send limit.
    QObject::connect(
        r, &QNetworkReply::uploadProgress, timer, [phase, enter, sendLimit](qint64 sent, qint64) {
            const bool connected = phase->kind == CloudErrorKind::connectTimeout && sent > 0;
            if (connected || phase->kind == CloudErrorKind::sendTimeout)
                enter(CloudErrorKind::sendTimeout, sendLimit);
        });
    // From the request's last byte on, and again with every piece of the answer, the receive
    // limit counts the silence.
    const auto receiving = [enter, receiveLimit] {
        enter(CloudErrorKind::receiveTimeout, receiveLimit);
    };
    QObject::connect(r, &QNetworkReply::requestSent, timer, receiving);
    QObject::connect(r, &QNetworkReply::metaDataChanged, timer, receiving);
    QObject::connect(r, &QNetworkReply::downloadProgress, timer, receiving);

    if (!r->isFinished()) co_await qCoro(r, &QNetworkReply::finished);
    timer->stop();

    if (phase->expired) {
        throw CloudClientError(phase->kind, timeoutMessage(phase->kind, phase->limit), request);
    }
    if (const auto kind = transportFailureKind(r->error(), phase->kind)) {
        throw CloudClientError(*kind, r->errorString().toStdString(), request);
    }
    const QVariant statusAttribute = r->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!statusAttribute.isValid()) {
        throw CloudClientError(CloudErrorKind::other, r->errorString().toStdString(), request);
    }
    CloudResponse response;
    response.status = statusAttribute.toInt();
    response.reasonPhrase =
        r->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString().toStdString();
    const QByteArray data = r->readAll();
    bool malformed = false;
    if (!data.trimmed().isEmpty()) {
        response.body = parseJsonOrDiscarded(
            std::string_view(data.constData(), static_cast<std::size_t>(data.size())));
        if (response.body.is_discarded()) {
            // Text answers (a proxy's error page) stay text; a body that claims to be JSON and
            // is not (or nests deeper than any answer of the cloud) is one nobody can read.
            malformed = isJsonContentType(r->header(QNetworkRequest::ContentTypeHeader));
            response.body = data.toStdString();
        }
    }
    if (response.status >= 500) {
        throw CloudClientError(CloudErrorKind::badAnswer, "HTTP " + std::to_string(response.status),
                               request, std::move(response));
    }
    if (malformed) {
        throw CloudClientError(CloudErrorKind::other,
                               "answer is not valid JSON (HTTP " + std::to_string(response.status) +
                                   ")",
                               request, std::move(response));
    }
    co_return response;
}

QCoro::Task<CloudResponse> runChain(std::shared_ptr<CloudHttpTransport> transport,
                                    std::vector<std::shared_ptr<CloudInterceptor>> chain,
                                    CloudRequest request) {
    std::optional<CloudClientError> failure;
    try {
        for (const auto& step : chain)
            co_await step->onRequest(request);
    } catch (const CloudClientError& e) {
        failure = e;
    } catch (const std::exception& e) {
        failure.emplace(CloudErrorKind::other, e.what(), request);
    }
    if (!failure) {
        std::optional<CloudResponse> answered;
        try {
            QCoro::Task<CloudResponse> sending = perform(transport, request);
            answered = co_await std::move(sending);
            for (const auto& step : chain)
                step->onResponse(request, *answered);
        } catch (const CloudClientError& e) {
            failure = e;
        }
        if (answered) {
            std::optional<CloudRequest> again;
            for (const auto& step : chain) {
                QCoro::Task<std::optional<CloudRequest>> asking =
                    step->repeatAfter(request, *answered);
                again = co_await std::move(asking);
                if (again) break;
            }
            if (!again) co_return std::move(*answered);
            QCoro::Task<CloudResponse> repeating = runChain(transport, chain, std::move(*again));
            co_return co_await std::move(repeating);
        }
    }
    for (const auto& step : chain) {
        if (auto resolved = co_await step->onError(*failure)) co_return std::move(*resolved);
    }
    throw *failure;
}

QSslConfiguration tlsConfiguration(const std::string& extraRootsPem) {
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    if (extraRootsPem.empty()) return tls;
    const QList<QSslCertificate> extra =
        QSslCertificate::fromData(QByteArray::fromStdString(extraRootsPem), QSsl::Pem);
    if (extra.isEmpty()) throw std::invalid_argument("extraTrustRootsPem holds no certificate");
    // An explicit CA list ends Qt's on-demand loading of the system roots, so they are listed.
    QList<QSslCertificate> roots = QSslConfiguration::systemCaCertificates();
    for (const QSslCertificate& c : tls.caCertificates()) {
        if (!roots.contains(c)) roots.append(c);
    }
    roots.append(extra);
    tls.setCaCertificates(roots);
    return tls;
}

}  // namespace

CloudHttpClient::CloudHttpClient(CloudHttpOptions options,
                                 std::vector<std::shared_ptr<CloudInterceptor>> interceptors)
    : interceptors_(std::move(interceptors)) {
    const QUrl base(QString::fromStdString(options.baseUrl), QUrl::StrictMode);
    const QString scheme = base.scheme();
    if (!base.isValid() || base.host().isEmpty() ||
        (scheme != QLatin1String("https") && scheme != QLatin1String("http"))) {
        throw std::invalid_argument("cloud base URL must be an absolute http(s) URL");
    }
    transport_ = std::make_shared<CloudHttpTransport>();
    if (!options.extraTrustRootsPem.empty())
        transport_->tls = tlsConfiguration(options.extraTrustRootsPem);
    transport_->options = std::move(options);
}

CloudHttpClient::~CloudHttpClient() = default;

const CloudHttpOptions& CloudHttpClient::options() const {
    return transport_->options;
}

QCoro::Task<CloudResponse> CloudHttpClient::send(CloudRequest request) {
    return runChain(transport_, interceptors_, std::move(request));
}

QCoro::Task<CloudResponse> CloudHttpClient::get(std::string path, CloudRequestOptions options) {
    CloudRequest request{.method = "GET",
                         .path = std::move(path),
                         .query = std::move(options.query),
                         .headers = std::move(options.headers),
                         .flags = options.flags,
                         .receiveTimeout = options.receiveTimeout};
    return send(std::move(request));
}

QCoro::Task<CloudResponse> CloudHttpClient::post(std::string path, nlohmann::ordered_json body,
                                                 CloudRequestOptions options) {
    CloudRequest request{.method = "POST",
                         .path = std::move(path),
                         .query = std::move(options.query),
                         .headers = std::move(options.headers),
                         .body = std::move(body),
                         .flags = options.flags,
                         .receiveTimeout = options.receiveTimeout};
    return send(std::move(request));
}

}  // namespace kelmor
