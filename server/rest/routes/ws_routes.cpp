/*
 * Admits a terminal to the WebSocket hub in two stages. The query and a given token are checked
 * while the request is still plain HTTP, so a refusal can go out as an ordinary error answer.
 * After the upgrade the socket is attached at once, or, when an employee's name has to be looked
 * up, by a detached coroutine that stores incoming frames meanwhile. Hub and socket are held
 * through QPointer, since either may vanish during a wait.
 */
#include "server/rest/routes/ws_routes.h"

#include "core/utils/guarded_call.h"
#include "core/utils/logger.h"
#include "core/utils/text.h"
#include "server/rest/api_exception.h"
#include "server/rest/http_headers.h"
#include "server/rest/request_helpers.h"
#include "server/ws/ws_hub.h"

#include <QPointer>
#include <QWebSocket>

#include <atomic>
#include <vector>

namespace kelmor {

namespace {
const Logger kWsRoutesLog{"ws_handler"};

// Shared by all connections of the process, and atomic so that just one of them gets to write the
// warning.
std::atomic<bool> gWarnedNoCloudToken{false};

// What the query and the peer address tell about a terminal, carried by value from the HTTP stage
// to the attachment.
struct Admission {
    std::string deviceId;
    std::string role;
    std::optional<std::string> employeeId;
    std::string remoteAddress;
};

void logUpgrade(const Admission& a, const std::optional<std::string>& name) {
    // Leaves before the text is built and escaped when fine messages would not be logged anyway.
    if (static_cast<int>(logging::rootLevel()) > static_cast<int>(LogLevel::Fine)) return;
    // Every part but the name is the client's own text.
    kWsRoutesLog.fine("WS upgrade " + escapeForLog(a.deviceId, 128) + "/" +
                      escapeForLog(a.role, 64) +
                      (name ? " (" + escapeForLog(*name, 128) + ")" : "") + " from " +
                      escapeForLog(a.remoteAddress, 64));
}

// The employee lookup waits on the database while the terminal may already be talking: keep
// what it sends until the socket is attached, then hand it over in order.
QCoro::Task<void> admit(QPointer<WsHub> hub, QPointer<QWebSocket> socket, Admission a,
                        EmployeeNameLookup lookup, std::vector<std::string> earlyFrames) {
    // Starts with the frames that came in during the upgrade, so later ones are appended behind
    // them and the order holds.
    auto early = std::make_shared<std::vector<std::string>>(std::move(earlyFrames));
    // Context object of both connections: when the coroutine ends, by return or by exception, its
    // destruction cuts them.
    QObject holder;
    QObject::connect(socket, &QWebSocket::textMessageReceived, &holder,
                     [early](const QString& text) { early->push_back(text.toStdString()); });
    // The bytes of a binary frame are dropped, but an empty text keeps its place in the sequence.
    QObject::connect(socket, &QWebSocket::binaryMessageReceived, &holder,
                     [early](const QByteArray&) { early->emplace_back(); });

    std::optional<std::string> name;
    // A failed lookup costs just the name; the terminal is still admitted.
    try {
        name = co_await lookup(*a.employeeId);
    } catch (...) {
        kWsRoutesLog.fine("user lookup for " + escapeForLog(*a.employeeId, 128) +
                          " failed: " + currentExceptionText());
    }
    if (name && name->empty()) name.reset();
    // The socket may have been destroyed during the lookup, in which case there is nothing left to
    // attach.
    if (!socket) co_return;
    // Storing ends before the hub takes over; otherwise frames arriving during the attachment
    // would still be added to the list being handed over.
    QObject::disconnect(socket, nullptr, &holder, nullptr);
    if (!hub) {
        socket->abort();
        socket->deleteLater();
        co_return;
    }
    logUpgrade(a, name);
    hub->attach(socket, a.deviceId, a.employeeId, name, a.remoteAddress, a.role, *early);
}

// Nobody awaits this task, so nothing may escape it: a failure drops the socket.
QCoro::Task<void> admitAfterLookup(QPointer<WsHub> hub, std::unique_ptr<QWebSocket> owned,
                                   Admission a, EmployeeNameLookup lookup,
                                   std::vector<std::string> earlyFrames) {
    // From here no smart pointer owns the socket: either the hub receives it or one of the failure
    // paths must delete it. The QPointer shows whether it still exists by then.
    QPointer<QWebSocket> socket = owned.release();
    try {
        auto admission =
            admit(hub, socket, std::move(a), std::move(lookup), std::move(earlyFrames));
        co_await admission;
    } catch (...) {
        kWsRoutesLog.severe("admitting a WebSocket failed", currentExceptionText());
        if (socket) {
            socket->abort();
            socket->deleteLater();
        }
    }
}

QCoro::Task<HttpResponse> handleUpgrade(QPointer<WsHub> hub,
                                        std::shared_ptr<const WsHandlerOptions> options,
                                        HttpRequest request) {
    Admission a;
    a.deviceId = trimAscii(request.queryParam("deviceId").value_or(""));
    a.role = trimAscii(request.queryParam("role").value_or(""));
    const std::string token = trimAscii(request.queryParam("token").value_or(""));
    const std::string employeeId = trimAscii(request.queryParam("employeeId").value_or(""));
    if (!employeeId.empty()) a.employeeId = employeeId;
    if (a.deviceId.empty() || a.role.empty()) {
        throw ApiException::badRequest("/ws requires deviceId and role query params");
    }

    // A token that is sent must pass the check. Without one, the server's own stored token is read
    // just to decide on the warning, and the upgrade goes on either way.
    if (!token.empty()) {
        if (!co_await options->verify(token)) throw ApiException::unauthorized("Invalid token");
    } else {
        const std::shared_ptr<TokenStorage>& tokens = options->tokenStorage;
        std::optional<std::string> own;
        if (tokens) own = co_await tokens->readAccessToken();
        // The flag is tested last, so it is set just when the own token is really missing. If the
        // token is there at the first connection and gone at the fifth, the fifth still logs the
        // warning, and the sixth stays silent.
        if ((!own || own->empty()) && !gWarnedNoCloudToken.exchange(true)) {
            kWsRoutesLog.warning(
                "bulut tokeni YO'Q — WS ulanishi BLOKLANMAYDI. Oshxona ekrani va kassir "
                "lokal serverdan ishlashda davom etadi; bulutga chiqish outbox'da "
                "to'planadi. Operator bulutga qayta kirsin.");
        }
    }
    // Resolved now from the request at hand, because the upgrade callback below does not use the
    // one it is given.
    a.remoteAddress = resolveRemoteAddress(request);

    EmployeeNameLookup lookup = options->employeeName;
    co_return HttpResponse::webSocketUpgrade(
        [hub, a, lookup](std::unique_ptr<QWebSocket> socket, const HttpRequest&,
                         std::vector<std::string> earlyFrames) {
            // The hub can go away between the answer and the upgrade; the unique_ptr then deletes
            // the aborted socket on return.
            if (!hub) {
                socket->abort();
                return;
            }
            if (a.employeeId && lookup) {
                // The returned task is dropped on purpose: a QCoro task starts at once and runs on
                // without its handle.
                admitAfterLookup(hub, std::move(socket), a, lookup, std::move(earlyFrames));
                return;
            }
            logUpgrade(a, std::nullopt);
            hub->attach(socket.release(), a.deviceId, a.employeeId, std::nullopt, a.remoteAddress,
                        a.role, earlyFrames);
        });
}

}  // namespace

Handler buildWsHandler(WsHub* hub, WsHandlerOptions options) {
    if (!options.verify) {
        // The storage pointer is copied into the closure before the options are moved into their
        // shared, constant form below.
        options.verify = storedTokenVerifier([tokens = options.tokenStorage] { return tokens; });
    }
    auto shared = std::make_shared<const WsHandlerOptions>(std::move(options));
    QPointer<WsHub> guard(hub);
    return [guard, shared](HttpRequest request) {
        return handleUpgrade(guard, shared, std::move(request));
    };
}

}  // namespace kelmor
