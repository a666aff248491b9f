#include "agent/service/LoopbackOAuthListener.h"

#include "agent/foundation/util/Strict.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>
#include <algorithm>
#include <coroutine>
#include <utility>

struct LoopbackOAuthListener::Delivery {
    bool done = false;
    Parameters parameters;
    std::optional<ListenerError> error;
    std::coroutine_handle<> waiter;
};

namespace {

using Delivery = LoopbackOAuthListener::Delivery;

// Enough for any redirect; a longer request is cut here.
constexpr qsizetype maxRequestBytes = 65536;

const char pageStart[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Korvalith</title></head>"
    "<body style=\"font-family:-apple-system,Helvetica,Arial,sans-serif;text-align:center;padding:3rem\">"
    "<h2>Korvalith</h2><p>";
const char pageEnd[] = "</p></body></html>";

QByteArray page(const QByteArray& status, const QByteArray& text) {
    const QByteArray body = pageStart + text + pageEnd;
    return "HTTP/1.1 " + status + "\r\n"
           "Content-Type: text/html; charset=utf-8\r\n"
           "Content-Length: " + QByteArray::number(body.size()) + "\r\n"
           "Connection: close\r\n"
           "\r\n" + body;
}

// Holds a plain pointer on purpose: the waiter's own reference keeps the
// delivery alive, and the compiler may destroy awaiter temporaries twice.
struct DeliveryAwaiter {
    Delivery* delivery;
    bool await_ready() const noexcept { return delivery->done; }
    void await_suspend(std::coroutine_handle<> waiter) noexcept { delivery->waiter = waiter; }
    void await_resume() const noexcept {}
};

// The target of the request line (its second word), as a URL on this host.
std::optional<QUrl> targetOf(const QString& request) {
    QStringList lines = request.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    if (lines.isEmpty()) lines = request.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (lines.isEmpty()) return std::nullopt;
    const QStringList parts = lines.first().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (parts.size() < 2) return std::nullopt;
    QUrl url(QStringLiteral("http://127.0.0.1") + parts.at(1), QUrl::StrictMode);
    if (!url.isValid()) return std::nullopt;
    return url;
}

// The whole header has arrived; the request line is all that is read of it.
bool headerComplete(const QByteArray& request) {
    return request.contains("\r\n\r\n") || request.contains("\n\n");
}

}  // namespace

std::optional<QString> LoopbackOAuthListener::ListenerError::errorDescription() const {
    switch (kind_) {
    case cannotStart: return L(QStringLiteral("error.rest.loopbackFailed"));
    case timeout: return L(QStringLiteral("error.rest.authCancelled"));
    }
    return std::nullopt;
}

QString LoopbackOAuthListener::redirectURI(quint16 port) {
    return QStringLiteral("http://localhost:") + QString::number(port);
}

const QByteArray& LoopbackOAuthListener::answer() {
    static const QByteArray bytes =
        page("200 OK", "Authentication complete. You can close this window and return to the app.");
    return bytes;
}

const QByteArray& LoopbackOAuthListener::refusal() {
    // Also what a browser shows for an answer of another sign-in, such as an
    // old tab's: the sign-in in the app goes on waiting for its own.
    static const QByteArray bytes =
        page("400 Bad Request",
             "Invalid sign-in response (state mismatch). Continue on the sign-in page Korvalith opened most "
             "recently, or close this window and try again.");
    return bytes;
}

LoopbackOAuthListener::LoopbackOAuthListener(quint16 port, platform::Clock& clock, QObject* parent)
    : QObject(parent), requestedPort_(port), clock_(clock), delivery_(std::make_shared<Delivery>()) {}

LoopbackOAuthListener::~LoopbackOAuthListener() {
    cancel();
    stop();
}

void LoopbackOAuthListener::start() {
    // With port 0 the system picks the IPv4 port; ::1 may have it taken already.
    const int attempts = requestedPort_ == 0 ? 8 : 1;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        auto* ipv4 = new QTcpServer(this);
        if (!ipv4->listen(QHostAddress::LocalHost, requestedPort_)) {
            delete ipv4;
            throw ListenerError(ListenerError::cannotStart);
        }
        const quint16 port = ipv4->serverPort();
        // The redirect names "localhost", which browsers may try on ::1 first:
        // that address must be ours too, or another program could answer there.
        auto* ipv6 = new QTcpServer(this);
        QList<QTcpServer*> servers{ipv4};
        if (ipv6->listen(QHostAddress::LocalHostIPv6, port)) {
            servers.append(ipv6);
        } else {
            const bool taken = ipv6->serverError() == QAbstractSocket::AddressInUseError;
            delete ipv6;
            if (taken) {
                delete ipv4;
                continue;
            }
            // Any other refusal means the system has no IPv6 loopback.
        }
        for (QTcpServer* server : servers) {
            connect(server, &QTcpServer::newConnection, this, [this, server] { acceptPending(server); });
        }
        servers_ = servers;
        boundPort_ = port;
        return;
    }
    throw ListenerError(ListenerError::cannotStart);
}

void LoopbackOAuthListener::acceptPending(QTcpServer* server) {
    while (QTcpSocket* socket = server->nextPendingConnection()) {
        if (finished_) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        makeRoom();
        // Making room may have served the redirect.
        if (finished_) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // Browsers open connections ahead of need that may never carry a
        // request, so every connection may still bring the redirect.
        socket->setParent(this);
        connections_.insert(socket, Waiting{QByteArray(), clock_.monotonic(), ++accepted_});
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readFrom(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            readFrom(socket);
            auto it = connections_.find(socket);
            if (it == connections_.end()) return;
            if (it->received.isEmpty()) {
                // Closed without a word: not the redirect.
                connections_.erase(it);
                socket->deleteLater();
            } else {
                serve(socket);
            }
        });
        dropWhenOverdue(socket, requestDeadline);
    }
}

void LoopbackOAuthListener::makeRoom() {
    while (!finished_ && connections_.size() >= maxConnectionsWaiting) {
        QTcpSocket* candidate = nextToGo();
        const qsizetype known = connections_.value(candidate).received.size();
        // Its request may have arrived since the event loop last looked (the
        // redirect, whole, with others crowding in right after it): it is
        // read before it is judged. With nothing there, the zero wait only
        // sets the socket's time-out error.
        candidate->waitForReadyRead(0);
        const auto it = connections_.constFind(candidate);
        if (it == connections_.constEnd() || it->received.size() != known) continue;
        drop(candidate);
    }
}

QTcpSocket* LoopbackOAuthListener::nextToGo() const {
    // Of those without a request line, the one that has waited longest; when
    // all have one, the one that has waited longest. A request line may be
    // the browser's redirect with the rest of its header on the way.
    QTcpSocket* chosen = nullptr;
    bool chosenBegun = true;
    quint64 chosenOrder = 0;
    for (auto it = connections_.cbegin(); it != connections_.cend(); ++it) {
        const bool begun = it->received.contains('\n');
        if (chosen && (begun > chosenBegun || (begun == chosenBegun && it->order > chosenOrder))) continue;
        chosen = it.key();
        chosenBegun = begun;
        chosenOrder = it->order;
    }
    return chosen;
}

void LoopbackOAuthListener::dropWhenOverdue(QTcpSocket* socket, std::chrono::milliseconds wait) {
    // Ends with the listener: no wait is left behind for the process's end.
    clock_.singleShot(wait, this, [this, socket = QPointer<QTcpSocket>(socket)] {
        if (!socket) return;
        const auto rest = dropIfOverdue(socket);
        if (rest.count() > 0) dropWhenOverdue(socket, rest);
    });
}

void LoopbackOAuthListener::readFrom(QTcpSocket* socket) {
    auto it = connections_.find(socket);
    if (it == connections_.end()) return;
    it->received.append(socket->read(maxRequestBytes - it->received.size()));
    if (headerComplete(it->received) || it->received.size() >= maxRequestBytes) serve(socket);
}

std::chrono::milliseconds LoopbackOAuthListener::dropIfOverdue(QTcpSocket* socket) {
    const auto it = connections_.constFind(socket);
    if (it == connections_.constEnd()) return std::chrono::milliseconds(0);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.monotonic() - it->accepted);
    if (waited < requestDeadline) return requestDeadline - waited;
    // What arrived before the deadline that the event loop has not passed on
    // yet is read first, as when making room: a request found whole is
    // served, never reset.
    socket->waitForReadyRead(0);
    if (connections_.contains(socket)) drop(socket);
    return std::chrono::milliseconds(0);
}

void LoopbackOAuthListener::drop(QTcpSocket* socket) {
    connections_.remove(socket);
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}

void LoopbackOAuthListener::dropAllWaiting() {
    for (QTcpSocket* socket : connections_.keys()) drop(socket);
}

void LoopbackOAuthListener::serve(QTcpSocket* socket) {
    const QByteArray request = connections_.take(socket).received;
    const std::optional<Parameters> parameters = redirectParameters(request, expectedState_);

    // The answer outlives the listener: the page still reaches the browser when
    // the sign-in stops everything right after the delivery.
    socket->disconnect(this);
    socket->setParent(nullptr);
    if (socket->state() == QAbstractSocket::ConnectedState) {
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        socket->write(parameters ? answer() : refusal());
        socket->disconnectFromHost();
    } else {
        socket->deleteLater();
    }
    // Only this sign-in's redirect ends the wait (RFC 6749 §10.12): anyone
    // on this machine can reach the port.
    if (parameters) deliver(&*parameters, std::nullopt);
}

std::optional<LoopbackOAuthListener::Parameters> LoopbackOAuthListener::redirectParameters(
    const QByteArray& request, const QString& expectedState) {
    if (expectedState.isEmpty()) return std::nullopt;
    const auto text = strict::decodeUtf8(request);
    if (!text) return std::nullopt;
    const auto url = targetOf(*text);
    if (!url || url->path() != QLatin1String("/")) return std::nullopt;
    Parameters parameters = parseQuery(*text);
    const auto state = parameters.constFind(QStringLiteral("state"));
    if (state == parameters.constEnd() || *state != expectedState) return std::nullopt;
    return parameters;
}

QCoro::Task<LoopbackOAuthListener::Parameters> LoopbackOAuthListener::waitForCallback(
    std::chrono::milliseconds timeout) {
    // Only the shared delivery is used after the suspension: the listener may
    // be gone when this resumes.
    const std::shared_ptr<Delivery> delivery = delivery_;
    if (!delivery->done) {
        clock_.singleShot(timeout, this, [this] { cancel(); });
        co_await DeliveryAwaiter{delivery.get()};
    }
    if (delivery->error) throw *delivery->error;
    // A copy: QCoro moves from an lvalue handed to co_return, and the kept
    // result must serve a later wait as well.
    co_return Parameters(delivery->parameters);
}

void LoopbackOAuthListener::cancel() { deliver(nullptr, ListenerError(ListenerError::timeout)); }

void LoopbackOAuthListener::deliver(const Parameters* parameters, std::optional<ListenerError> error) {
    if (finished_) return;
    finished_ = true;
    if (parameters) delivery_->parameters = *parameters;
    delivery_->error = error;
    delivery_->done = true;
    if (delivery_->waiter) {
        // Resumed from the event loop, never from inside the caller: a cancel()
        // may come from code that is about to free what the waiter uses.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [delivery = delivery_] {
                if (auto waiter = std::exchange(delivery->waiter, nullptr)) waiter.resume();
            },
            Qt::QueuedConnection);
    }
    // Nothing can arrive any more.
    closeServers();
    dropAllWaiting();
}

void LoopbackOAuthListener::stop() {
    closeServers();
    dropAllWaiting();
}

void LoopbackOAuthListener::closeServers() {
    for (QTcpServer* server : std::exchange(servers_, {})) {
        server->close();
        server->disconnect(this);
        server->deleteLater();
    }
}

LoopbackOAuthListener::Parameters LoopbackOAuthListener::parseQuery(const QString& request) {
    const auto target = targetOf(request);
    if (!target || !target->hasQuery()) return {};
    const QUrl& url = *target;
    Parameters parameters;
    // Split the encoded query, so that an encoded "&" or "=" stays data.
    const QString query = url.query(QUrl::FullyEncoded);
    for (const QString& item : query.split(QLatin1Char('&'))) {
        const qsizetype equals = item.indexOf(QLatin1Char('='));
        if (equals < 0) continue;
        const QString name = QUrl::fromPercentEncoding(item.left(equals).toUtf8());
        QString value = item.mid(equals + 1);
        // Providers form-encode their error texts, where "+" is a blank; only a
        // literal "+" counts, so one sent as "%2B" stays a plus. The code and the
        // state are opaque and keep theirs.
        if (name == QLatin1String("error") || name == QLatin1String("error_description"))
            value.replace(QLatin1Char('+'), QLatin1Char(' '));
        parameters.insert(name, QUrl::fromPercentEncoding(value.toUtf8()));
    }
    return parameters;
}
