#include "platform/network/BoundedRead.h"

#include <QNetworkReply>
#include <QPointer>
#include <algorithm>
#include <memory>
#include <new>
#include <qcoro/qcoronetworkreply.h>

namespace platform::network {
namespace {

using Ending = BoundedAnswer::Ending;
using std::chrono::milliseconds;

// What Qt may hold between two of our reads; past it Qt stops reading the socket.
constexpr qint64 qtReadBuffer = 64 * 1024;

// Shared by the handlers, the deadlines and the coroutine: an abort resumes
// the coroutine at once, which may end before the handler that aborted returns.
struct Transfer {
    QPointer<QNetworkReply> reply;
    Clock* clock = nullptr;
    QByteArray body;
    Ending ending = Ending::finished;
    bool headArrived = false;
    std::chrono::steady_clock::time_point lastMove;

    void stop(Ending why) {
        if (ending != Ending::finished) return;
        ending = why;
        body = QByteArray();
        if (reply && !reply->isFinished()) reply->abort();  // last: it may end the read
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

// Waits out the idle deadline, again for what is left of it whenever bytes moved meanwhile.
void watchIdle(const std::shared_ptr<Transfer>& transfer, milliseconds idle, milliseconds wait, const QObject* guard) {
    transfer->clock->singleShot(wait, guard, [transfer, idle, guard] {
        const auto quiet =
            std::chrono::duration_cast<milliseconds>(transfer->clock->monotonic() - transfer->lastMove);
        if (quiet >= idle) return transfer->stop(Ending::timedOut);
        watchIdle(transfer, idle, idle - quiet, guard);
    });
}

}  // namespace

QCoro::Task<BoundedAnswer> readBounded(QNetworkReply* reply, Deadlines deadlines, Clock& clock) {
    reply->setReadBufferSize(qtReadBuffer);
    const auto transfer = std::make_shared<Transfer>();
    transfer->reply = reply;
    transfer->clock = &clock;
    transfer->lastMove = clock.monotonic();
    // The context of every handler and deadline: none outlives this read.
    const QObject guard;

    QObject::connect(reply, &QNetworkReply::metaDataChanged, &guard, [transfer] {
        transfer->moved();
        // A declared length past the limit is refused before any of the body is read.
        const QVariant length = transfer->reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > answerLimit) transfer->stop(Ending::tooLarge);
    });
    QObject::connect(reply, &QIODevice::readyRead, &guard, [transfer] {
        transfer->moved();
        transfer->take();
    });
    QObject::connect(reply, &QNetworkReply::downloadProgress, &guard, [transfer](qint64, qint64 total) {
        transfer->moved();
        if (total > answerLimit) transfer->stop(Ending::tooLarge);
    });
    QObject::connect(reply, &QNetworkReply::uploadProgress, &guard, [transfer](qint64, qint64) {
        transfer->lastMove = transfer->clock->monotonic();
    });
    if (deadlines.head > milliseconds(0)) {
        clock.singleShot(deadlines.head, &guard, [transfer] {
            if (!transfer->headArrived) transfer->stop(Ending::timedOut);
        });
    }
    if (deadlines.whole > milliseconds(0))
        clock.singleShot(deadlines.whole, &guard, [transfer] { transfer->stop(Ending::timedOut); });
    if (deadlines.idle > milliseconds(0)) watchIdle(transfer, deadlines.idle, deadlines.idle, &guard);

    if (!reply->isFinished()) co_await reply;
    transfer->take();  // what came with the end
    if (transfer->ending != Ending::finished) co_return BoundedAnswer{transfer->ending, QByteArray()};
    co_return BoundedAnswer{Ending::finished, std::move(transfer->body)};
}

}  // namespace platform::network
