#pragma once

#include "platform/clock/Clock.h"

#include <QByteArray>
#include <QtGlobal>
#include <chrono>
#include <qcoro/qcorotask.h>

class QNetworkReply;

namespace platform::network {

// No answer of a service the agent talks to comes near this: a certificate
// chain, a feed or a list of credentials is a few KiB. An answer past it is not
// read to its end.
inline constexpr qint64 answerLimit = qint64(4) << 20;

// When a transfer is given up; a zero duration sets no deadline.
struct Deadlines {
    // Until the answer's status line and headers have arrived.
    std::chrono::milliseconds head{0};
    // For the whole transfer, however steadily the bytes come.
    std::chrono::milliseconds whole{0};
    // Without a byte moving either way.
    std::chrono::milliseconds idle{0};
};

struct BoundedAnswer {
    enum class Ending {
        finished,  // the reply ended by itself (or was aborted by its owner): ask it how
        tooLarge,  // past answerLimit, declared or sent, or more than this process could hold
        timedOut,  // a deadline passed
    };
    Ending ending = Ending::finished;
    QByteArray body;  // what arrived, when finished
};

// Reads the answer of `reply`, just sent, to its end while holding at most
// answerLimit bytes of it: Qt's own read buffer is bounded too, so nothing
// buffers without limit however the body comes (with a length, chunked or
// until the connection closes). Past the limit or a deadline the transfer is
// aborted, which drops the connection. Deadlines run on `clock`. The caller
// keeps the reply and reads its status and error afterwards. Main thread.
QCoro::Task<BoundedAnswer> readBounded(QNetworkReply* reply, Deadlines deadlines, Clock& clock = Clock::system());

}  // namespace platform::network
