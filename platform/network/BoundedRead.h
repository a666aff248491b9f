#pragma once

#include "platform/clock/Clock.h"
#include "platform/network/HttpTransport.h"

#include <QByteArray>
#include <QtGlobal>
#include <chrono>
#include <qcoro/qcorotask.h>

class QNetworkReply;

namespace platform::network {

struct BoundedAnswer {
    enum class Ending {
        finished,  // the reply ended by itself (or was aborted by its owner): ask it how
        tooLarge,  // past answerLimit, declared or sent, or more than this process could hold
        timedOut,  // a deadline passed
        broken,    // Qt found the answer damaged or cut short, or it came in an encoding not asked for: no answer
    };
    Ending ending = Ending::finished;
    QByteArray body;  // what arrived, when finished
};

// Reads the answer of `reply`, just sent, to its end while holding at most
// answerLimit bytes of it, however the body comes (with a length, chunked or
// until the connection closes). What Qt itself holds meanwhile is bounded by
// the relay the request went through (BoundedRelay.h); a connection it cut is
// told as tooLarge here. Past the limit or a deadline the transfer is
// aborted, which drops the connection. An answer Qt reports damaged ends the
// read at once, also when Qt would go on reading it (the transfer then ends
// with the reply), and so does one in a content encoding that a request for
// identity did not ask for. Deadlines run on `clock` and end with the read.
// The caller keeps the reply and reads its status and error afterwards. Main
// thread.
QCoro::Task<BoundedAnswer> readBounded(QNetworkReply* reply, Deadlines deadlines, Clock& clock = Clock::system());

}  // namespace platform::network
