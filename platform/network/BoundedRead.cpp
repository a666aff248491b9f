#include "platform/network/BoundedRead.h"

#include "platform/network/BoundedRelay.h"

#include <QNetworkReply>
#include <QPointer>
#include <algorithm>
#include <coroutine>
#include <memory>
#include <new>
#include <utility>

namespace platform::network {
namespace {

using Ending = BoundedAnswer::Ending;
using std::chrono::milliseconds;

// The error Qt reports together with a whole answer of HTTP `status` (NoError
// below 400), as its HTTP layer names them.
QNetworkReply::NetworkError statusError(int status) {
    switch (status) {
    case 400: return QNetworkReply::ProtocolInvalidOperationError;
    case 401: return QNetworkReply::AuthenticationRequiredError;
    case 403: return QNetworkReply::ContentAccessDenied;
    case 404: return QNetworkReply::ContentNotFoundError;
    case 405: return QNetworkReply::ContentOperationNotPermittedError;
    case 407: return QNetworkReply::ProxyAuthenticationRequiredError;
    case 409: return QNetworkReply::ContentConflictError;
    case 410: return QNetworkReply::ContentGoneError;
    case 418: return QNetworkReply::ProtocolInvalidOperationError;
    case 500: return QNetworkReply::InternalServerError;
    case 501: return QNetworkReply::OperationNotImplementedError;
    case 503: return QNetworkReply::ServiceUnavailableError;
    default: break;
    }
    if (status > 500) return QNetworkReply::UnknownServerError;
    if (status >= 400) return QNetworkReply::UnknownContentError;
    return QNetworkReply::NoError;
}

// Errors of the transfer itself (no connection, a reset, a time-out, a
// refused redirect or resend): Qt ends the reply with them.
bool transferError(QNetworkReply::NetworkError error) {
    return (error != QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied) ||
           error == QNetworkReply::ContentReSendError;
}

// Qt reports an error that belongs neither to the transfer nor to the
// answer's status: the answer it read is damaged (its framing or protocol
// broken, a body it could not decode).
bool damaged(const QNetworkReply& reply, QNetworkReply::NetworkError error) {
    if (error == QNetworkReply::NoError || transferError(error)) return false;
    const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) return true;
    // A redirect without a target Qt can follow: the answer stands as it came.
    if (status.toInt() / 100 == 3 && error == QNetworkReply::ProtocolUnknownError) return false;
    return error != statusError(status.toInt());
}

// The request asked for the answer as it is, and the answer came in an
// encoding Qt leaves undone: no reader here could take it.
bool unaskedEncoding(const QNetworkReply& reply) {
    if (reply.request().rawHeader("Accept-Encoding") != "identity") return false;
    const QByteArray encoding = reply.rawHeader("Content-Encoding").trimmed().toLower();
    return !encoding.isEmpty() && encoding != "identity";
}

// Whether the relay cut a connection to `url` in answer to a request sent since `since`.
bool relayCut(const QUrl& url, BoundedRelay::Time since) {
    return BoundedRelay::instance().cutSince(url.host(), quint16(url.port(url.scheme() == QLatin1String("https") ? 443 : 80)),
                                             since);
}

// Shared by the handlers, the deadlines and the coroutine: an abort resumes
// the coroutine at once, which may end before the handler that aborted returns.
struct Transfer {
    QPointer<QNetworkReply> reply;
    // The context of every handler and deadline of the read, which go with it.
    const QObject* scope = nullptr;
    Clock* clock = nullptr;
    QByteArray body;
    Ending ending = Ending::finished;
    bool over = false;
    std::coroutine_handle<> waiting;
    bool headArrived = false;
    std::chrono::steady_clock::time_point lastMove;
    BoundedRelay::Time started = std::chrono::steady_clock::now();
    // Each address the request reached.
    QList<QUrl> reached;

    bool cutByRelay() const {
        return std::any_of(reached.begin(), reached.end(),
                           [this](const QUrl& address) { return relayCut(address, started); });
    }

    void stop(Ending why) {
        if (ending != Ending::finished) return;
        ending = why;
        body = QByteArray();
        // A reply that already has its error ends when it is deleted: an abort
        // would only make Qt complain that it cannot take a second error.
        if (reply && !reply->isFinished() && reply->error() == QNetworkReply::NoError)
            reply->abort();  // last but one: it may end the read
        end();
    }

    // Ends the wait, leaving the reply as Qt left it, with its error.
    void giveUp(Ending why) {
        if (ending != Ending::finished) return;
        ending = why;
        body = QByteArray();
        end();
    }

    // Resumes the read at once, as the reply's own end would.
    void end() {
        if (over) return;
        over = true;
        if (const auto read = std::exchange(waiting, {})) read.resume();
    }

    void take() {
        if (ending != Ending::finished || !reply) return;
        // Qt's exceptions come from allocations; none may reach its event loop.
        try {
            while (reply->bytesAvailable() > 0) {
                const qint64 room = answerLimit + 1 - body.size();
                body += reply->read(std::min(reply->bytesAvailable(), room));
                if (body.size() > answerLimit) return stop(Ending::tooLarge);
            }
        } catch (const std::bad_alloc&) {
            stop(Ending::tooLarge);
        }
    }

    void moved() {
        headArrived = true;
        lastMove = clock->monotonic();
    }
};

struct Ended {
    Transfer& transfer;
    bool await_ready() const noexcept { return transfer.over; }
    void await_suspend(std::coroutine_handle<> read) noexcept { transfer.waiting = read; }
    void await_resume() const noexcept {}
};

// Waits out the idle deadline, again for what is left of it whenever bytes moved meanwhile.
void watchIdle(const std::shared_ptr<Transfer>& transfer, milliseconds idle, milliseconds wait) {
    transfer->clock->singleShot(wait, transfer->scope, [transfer, idle] {
        const auto quiet =
            std::chrono::duration_cast<milliseconds>(transfer->clock->monotonic() - transfer->lastMove);
        if (quiet >= idle) return transfer->stop(Ending::timedOut);
        watchIdle(transfer, idle, idle - quiet);
    });
}

}  // namespace

QCoro::Task<BoundedAnswer> readBounded(QNetworkReply* reply, Deadlines deadlines, Clock& clock) {
    // No read buffer size is set: Qt 6.4 drops one set before the request has
    // started (a POST with a body starts on the next turn of the event loop),
    // and with one a connection behind the relay stops being read mid-answer.
    const QObject scope;
    const auto transfer = std::make_shared<Transfer>();
    transfer->reply = reply;
    transfer->scope = &scope;
    transfer->clock = &clock;
    transfer->lastMove = clock.monotonic();
    transfer->reached.append(reply->request().url());

    QObject::connect(reply, &QNetworkReply::metaDataChanged, &scope, [transfer] {
        transfer->moved();
        if (unaskedEncoding(*transfer->reply)) return transfer->stop(Ending::broken);
        // A declared length past the limit is refused before any of the body is read.
        const QVariant length = transfer->reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > answerLimit) transfer->stop(Ending::tooLarge);
    });
    QObject::connect(reply, &QIODevice::readyRead, &scope, [transfer] {
        transfer->moved();
        transfer->take();
    });
    QObject::connect(reply, &QNetworkReply::downloadProgress, &scope, [transfer](qint64, qint64 total) {
        transfer->moved();
        if (total > answerLimit) transfer->stop(Ending::tooLarge);
    });
    QObject::connect(reply, &QNetworkReply::uploadProgress, &scope, [transfer](qint64, qint64) {
        transfer->lastMove = transfer->clock->monotonic();
    });
    QObject::connect(reply, &QNetworkReply::errorOccurred, &scope, [transfer](QNetworkReply::NetworkError error) {
        // A decompression that failed leaves the reply running: the read ends here.
        if (damaged(*transfer->reply, error)) transfer->giveUp(Ending::broken);
    });
    QObject::connect(reply, &QNetworkReply::redirected, &scope, [transfer](const QUrl& target) { transfer->reached.append(target); });
    QObject::connect(reply, &QNetworkReply::finished, &scope, [transfer] { transfer->end(); });
    if (deadlines.head > milliseconds(0)) {
        clock.singleShot(deadlines.head, &scope, [transfer] {
            if (!transfer->headArrived) transfer->stop(Ending::timedOut);
        });
    }
    if (deadlines.whole > milliseconds(0))
        clock.singleShot(deadlines.whole, &scope, [transfer] { transfer->stop(Ending::timedOut); });
    if (deadlines.idle > milliseconds(0)) watchIdle(transfer, deadlines.idle, deadlines.idle);

    if (!reply->isFinished()) co_await Ended{*transfer};
    transfer->take();  // what came with the end
    if (transfer->ending == Ending::finished) {
        if (damaged(*reply, reply->error()) || unaskedEncoding(*reply)) transfer->ending = Ending::broken;
        // The relay cut the connection: the answer went past the bound.
        else if (transferError(reply->error()) && transfer->cutByRelay()) transfer->ending = Ending::tooLarge;
    }
    if (transfer->ending != Ending::finished) co_return BoundedAnswer{transfer->ending, QByteArray()};
    co_return BoundedAnswer{Ending::finished, std::move(transfer->body)};
}

}  // namespace platform::network
