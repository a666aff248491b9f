#pragma once

#include "platform/clock/Clock.h"
#include "platform/network/Redirects.h"

#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QPair>
#include <QString>
#include <QUrl>
#include <QtGlobal>
#include <chrono>
#include <optional>
#include <qcoro/qcorotask.h>

class QObject;

namespace platform::network {

// No answer of a service the agent talks to comes near this: a certificate
// chain, a feed or a list of credentials is a few KiB. An answer past it is not
// read to its end.
inline constexpr qint64 answerLimit = qint64(4) << 20;
// An answer's head: each of its lines, and all of them together (with those
// of an interim answer and of a chunked body's trailer). Real heads are a
// few hundred bytes; a cookie or a long Location stays well within these.
inline constexpr qint64 headLineLimit = qint64(16) << 10;
inline constexpr qint64 headLimit = qint64(64) << 10;

// When an exchange is given up; a zero duration sets no deadline.
struct Deadlines {
    // Until the status line and headers of the answer have arrived whole,
    // from the start (so also for the connection and the request on the way).
    std::chrono::milliseconds head{0};
    // For the whole exchange, however steadily the bytes come.
    std::chrono::milliseconds whole{0};
    // Without a byte moving either way.
    std::chrono::milliseconds idle{0};
};

struct Request {
    QUrl url;  // http or https
    QList<QPair<QByteArray, QByteArray>> headers;
    // A POST of these bytes, sent once: never again by the transport, and on
    // only as RedirectRule::Kind::onceOnly allows. nullopt: a GET, whose
    // redirects are followed as RedirectRule::Kind::noLessSafe allows.
    std::optional<QByteArray> body;
};

struct Answer {
    enum class Ending {
        answered,  // status and body: an answer, whatever its status
        failed,    // no answer: error and errorText say why
        tooLarge,  // its head or body went past a limit, declared or sent, or more than this process could hold
        timedOut,  // a deadline passed
        broken,    // damaged or cut short (its framing, its encoding, its end): no answer
    };
    Ending ending = Ending::failed;
    // tooLarge: the limit the answer went past.
    enum class Limit {
        none,
        body,      // answerLimit
        head,      // headLimit
        headLine,  // headLineLimit
        memory,    // more than this process could hold
    };
    Limit limit = Limit::none;
    int status = 0;
    QByteArray body;
    // Why it failed, in the codes and words of Qt's HTTP layer (so in the
    // interface language once its catalogue is installed). A request that
    // would have had to be sent again is ContentReSendError; an owner that
    // went first, OperationCanceledError.
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorText;
    // The redirect not followed, if one ended the exchange: failed with its
    // error, or answered with its own status for a method change.
    std::optional<RefusedRedirect> refused;
};

// One request and its answer, on libcurl driven by this thread's Qt event
// loop: TLS verified against the system's store, through the proxy the
// environment's variables name (http_proxy, https_proxy, all_proxy, no_proxy,
// as libcurl reads them) or else the desktop's settings (DesktopProxy.h), but
// never for 127.0.0.0/8, ::1 or localhost, any content encoding libcurl
// decodes accepted.
// The head and the body are counted as libcurl hands them over, after its
// framing, TLS and decoding, and the transfer ends at a limit past which
// nothing more is read. Deadlines run on `clock`. When `owner` is destroyed
// first, the transfer ends at once (failed, OperationCanceledError); when
// the application ends, every transfer ends with the handles and sockets it
// held. A connection is kept for the next exchange with the same server
// unless the answer ended it or the transfer ended early. A transfer that
// keeps libcurl busy within one call (calling back without end) ends. libcurl is checked at
// the first exchange: one that lacks what the transport sets fails every
// exchange, saying what it lacks. Main thread.
QCoro::Task<Answer> exchange(Request request, Deadlines deadlines, Clock& clock = Clock::system(),
                             const QObject* owner = nullptr);

// The limit an answer went past, for a log line or an error's detail:
// "over 4194304 bytes" for the body, "head over 65536 bytes", "head line
// over 16384 bytes".
QString limitText(Answer::Limit limit);

// Authorities (PEM) trusted beside the system's store from now on, for the
// connections made next: tests only, for their own servers.
void setExtraAuthorities(const QList<QByteArray>& pem);
QList<QByteArray> extraAuthorities();

// Transfers under way, and sockets the transport watches now.
int transfersUnderWay();
int socketsWatched();

}  // namespace platform::network
