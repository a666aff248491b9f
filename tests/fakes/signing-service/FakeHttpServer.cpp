/*
 * Serves HTTP/1.1 on localhost for tests, one request per connection, handing each parsed request
 * to a handler whose HttpResponse says whether to answer, stall, reset, close, send raw bytes,
 * hold, stream without end or trickle. accept reparents each socket to the QTcpServer and wires
 * readyRead to readFrom, which keeps partial input in a dynamic property on the socket until parse
 * finds a whole request. respond then acts on the fate; a plain answer carries Content-Length and
 * Connection: close and is followed by an orderly close. Endless and trickled answers are driven
 * by socket signals or a timer and record progress in a shared EndlessTally, while held answers
 * wait in held_ until releaseHeld sends them.
 */
#include "tests/fakes/signing-service/FakeHttpServer.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <utility>

namespace fakes {
namespace {

constexpr qsizetype maxHeaderBytes = 64 * 1024;
constexpr qsizetype maxBodyBytes = 16 * 1024 * 1024;

const char* const bufferProperty = "fakeHttpBuffer";
const char* const stalledProperty = "fakeHttpStalled";

// incomplete keeps the bytes for the next read, malformed gets a 400, complete goes to the
// handler.
enum class Parse { incomplete, complete, malformed };

Parse parse(const QByteArray& buffer, HttpRequest& request) {
    const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
    // The 64 KiB cap applies only while no blank line has arrived: 70000 bytes without CRLFCRLF
    // are malformed, while a complete head of that size passes.
    if (headerEnd < 0) return buffer.size() > maxHeaderBytes ? Parse::malformed : Parse::incomplete;
    // Lines are split on LF alone; trimming each one later removes the trailing CR.
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
    // A target containing spaces yields more than three parts and is rejected.
    if (requestLine.size() != 3 || !requestLine[2].startsWith("HTTP/1.")) return Parse::malformed;
    request = HttpRequest{};
    request.method = requestLine[0];
    request.target = requestLine[1];
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        // A header line with no colon, or with an empty name, makes the whole request malformed.
        if (colon <= 0) return Parse::malformed;
        request.headers.append({line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed()});
    }
    // Only Content-Length bodies are read, so any Transfer-Encoding is refused rather than
    // misread.
    if (!request.header("transfer-encoding").isEmpty()) return Parse::malformed;
    bool ok = true;
    const QByteArray lengthText = request.header("content-length");
    // No Content-Length means an empty body; a non-number, a negative value or more than 16 MiB is
    // malformed.
    const qsizetype length = lengthText.isEmpty() ? 0 : lengthText.toLongLong(&ok);
    if (!ok || length < 0 || length > maxBodyBytes) return Parse::malformed;
    const qsizetype bodyStart = headerEnd + 4;
    // Bytes past the declared length are dropped with the buffer, since every answer closes the
    // connection.
    if (buffer.size() - bodyStart < length) return Parse::incomplete;
    request.body = buffer.mid(bodyStart, length);

    // Prefixing a fixed scheme and host lets QUrl split the target: "/sign?a=1%202" gives path
    // "/sign" and the query a=1%202.
    const QUrl url(QString::fromLatin1("http://fake") + QString::fromLatin1(request.target));
    if (!url.isValid()) return Parse::malformed;
    request.path = url.path();
    request.query = QUrlQuery(url.query(QUrl::FullyEncoded));
    return Parse::complete;
}

// Status line and headers without the blank line ending the head, so callers append their own
// length and Connection headers; an unlisted status such as 418 gets the reason "Status".
QByteArray headLines(const HttpResponse& response) {
    QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonPhrase(response.status) + "\r\n";
    for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
    return out;
}

// An endless answer on its way: what was queued and where it stops.
struct EndlessStream {
    HttpResponse::Framing framing;
    qint64 queued = 0;  // head and body bytes handed to the socket
    qint64 end = 0;     // where the server stops and closes
};

// Keeps a few blocks queued until the end, then closes once all is out.
void pumpEndless(QTcpSocket* socket, EndlessStream& stream, bool& closedHere) {
    // Up to four 64 KiB blocks (256 KiB) stay queued in the socket; each bytesWritten tops the
    // queue up again, so sending keeps the pace at which the client reads.
    constexpr qint64 blockSize = 64 * 1024;
    static const QByteArray spaces(blockSize, ' ');
    if (socket->state() != QAbstractSocket::ConnectedState) return;
    while (socket->bytesToWrite() < 4 * blockSize) {
        if (stream.queued >= stream.end) {
            // The close waits until the queue is empty; the next bytesWritten calls in again and
            // then closes.
            if (socket->bytesToWrite() > 0) return;
            // Set before disconnecting so the disconnected handler counts this as the server's
            // close, not the client's.
            closedHere = true;
            socket->disconnectFromHost();
            return;
        }
        // The last block is cut to what remains before end; with chunked framing the size line and
        // CRLF also count toward queued, so the cap is in bytes on the wire.
        const QByteArray block = spaces.left(qMin(blockSize, stream.end - stream.queued));
        QByteArray out = block;
        if (stream.framing == HttpResponse::Framing::chunked)
            out = QByteArray::number(block.size(), 16) + "\r\n" + block + "\r\n";
        socket->write(out);
        stream.queued += out.size();
    }
}

// Counts what the kernel took and how the connection ended.
void keepTally(QTcpSocket* socket, const std::shared_ptr<EndlessTally>& tally, const std::shared_ptr<bool>& closedHere) {
    // Called once per endless or trickled answer; the tally must be set, as it is dereferenced
    // here.
    ++tally->answers;
    // With the socket as context these handlers go when the socket is deleted; sent sums bytes the
    // OS accepted, not bytes the client read.
    QObject::connect(socket, &QTcpSocket::bytesWritten, socket, [tally](qint64 count) { tally->sent += count; });
    QObject::connect(socket, &QTcpSocket::disconnected, socket, [tally, closedHere] {
        // A disconnect the server did not start means the client hung up first.
        tally->clientHungUp = !*closedHere;
        tally->done = true;
    });
}

void streamEndless(QTcpSocket* socket, const HttpResponse& response) {
    const auto closedHere = std::make_shared<bool>(false);
    keepTally(socket, response.tally, closedHere);
    // Little room on this side: what was sent is close to what the client read.
    socket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, 64 * 1024);
    QByteArray head = headLines(response);
    if (response.framing == HttpResponse::Framing::chunked) head += "Transfer-Encoding: chunked\r\n";
    if (response.framing == HttpResponse::Framing::declared)
        head += "Content-Length: " + QByteArray::number(HttpResponse::declaredHuge) + "\r\n";
    head += "Connection: close\r\n\r\n";
    const auto stream = std::make_shared<EndlessStream>(EndlessStream{response.framing});
    stream->end = HttpResponse::endlessCap;
    // The stream stops at the head plus declaredHuge, i.e. 100 MiB of body under the 256 MiB cap,
    // so exactly the declared length is sent.
    if (response.framing == HttpResponse::Framing::declared)
        stream->end = qMin(HttpResponse::endlessCap, head.size() + HttpResponse::declaredHuge);
    QByteArray first = response.body;
    // An empty start is not sent as a chunk, because a zero-size chunk would end a chunked body at
    // once.
    if (response.framing == HttpResponse::Framing::chunked && !first.isEmpty())
        first = QByteArray::number(first.size(), 16) + "\r\n" + first + "\r\n";
    socket->write(head + first);
    stream->queued = head.size() + first.size();
    // Each write the OS accepts calls pumpEndless again; the call below fills the queue first.
    QObject::connect(socket, &QTcpSocket::bytesWritten, socket,
                     [socket, stream, closedHere](qint64) { pumpEndless(socket, *stream, *closedHere); });
    pumpEndless(socket, *stream, *closedHere);
}

// The head at once, then one byte of the body per interval.
void trickle(QTcpSocket* socket, const HttpResponse& response) {
    const auto closedHere = std::make_shared<bool>(false);
    keepTally(socket, response.tally, closedHere);
    // The head declares the full body length, so the client waits for every trickled byte.
    socket->write(headLines(response) + "Content-Length: " + QByteArray::number(response.body.size()) +
                  "\r\nConnection: close\r\n\r\n");
    // Parented to the socket, the timer is deleted with it and stops ticking then.
    auto* timer = new QTimer(socket);
    timer->setInterval(response.interval);
    // at counts bytes already written: with body "abc" and 100 ms, bytes leave at 100, 200 and 300
    // ms and the close comes at 400 ms.
    QObject::connect(timer, &QTimer::timeout, socket, [socket, timer, closedHere, body = response.body, at = qsizetype(0)]() mutable {
        if (at < body.size()) {
            socket->write(body.mid(at++, 1));
            return;
        }
        timer->stop();
        *closedHere = true;
        socket->disconnectFromHost();
    });
    timer->start();
}

}  // namespace

QByteArray HttpRequest::header(const QByteArray& name) const {
    // Stored names are lower case, so matching ignores case; the first match wins, and an absent
    // header reads as empty, the same as an empty value.
    const QByteArray wanted = name.toLower();
    for (const auto& [key, value] : headers)
        if (key == wanted) return value;
    return {};
}

HttpResponse HttpResponse::json(int status, const QByteArray& body) {
    return text(status, body, "application/json");
}

HttpResponse HttpResponse::text(int status, const QByteArray& body, const QByteArray& contentType) {
    HttpResponse response;
    response.status = status;
    response.body = body;
    // An empty body gets no Content-Type, and respond sends it with Content-Length 0.
    if (!body.isEmpty()) response.headers.append({"Content-Type", contentType});
    return response;
}

HttpResponse HttpResponse::redirect(int status, const QByteArray& location) {
    HttpResponse response;
    response.status = status;
    response.headers.append({"Location", location});
    return response;
}

HttpResponse HttpResponse::stall() {
    HttpResponse response;
    response.fate = Fate::stall;
    return response;
}

HttpResponse HttpResponse::drop() {
    HttpResponse response;
    response.fate = Fate::drop;
    return response;
}

HttpResponse HttpResponse::close() {
    HttpResponse response;
    response.fate = Fate::close;
    return response;
}

HttpResponse HttpResponse::raw(const QByteArray& bytes) {
    HttpResponse response;
    response.fate = Fate::raw;
    // The body field holds the bytes written verbatim; no status line is generated.
    response.body = bytes;
    return response;
}

HttpResponse HttpResponse::endless(const QByteArray& contentType, const QByteArray& start,
                                   std::shared_ptr<EndlessTally> tally) {
    HttpResponse response;
    response.fate = Fate::endless;
    response.body = start;
    response.headers.append({"Content-Type", contentType});
    response.tally = std::move(tally);
    return response;
}

HttpResponse HttpResponse::oversized(Framing framing, const QByteArray& contentType, const QByteArray& start,
                                     std::shared_ptr<EndlessTally> tally) {
    HttpResponse response = endless(contentType, start, std::move(tally));
    response.framing = framing;
    return response;
}

const char* HttpResponse::name(Framing framing) {
    switch (framing) {
    case Framing::untilClose: return "untilClose";
    case Framing::chunked: return "chunked";
    case Framing::declared: return "declared100MB";
    }
    return "";
}

HttpResponse HttpResponse::trickle(HttpResponse answer, std::chrono::milliseconds interval,
                                   std::shared_ptr<EndlessTally> tally) {
    // Status, headers and body of answer are kept; only the way they are sent changes.
    answer.fate = Fate::trickle;
    answer.interval = interval;
    answer.tally = std::move(tally);
    return answer;
}

QByteArray reasonPhrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

FakeHttpServer::FakeHttpServer(Handler handler, QObject* parent)
    : QObject(parent), handler_(std::move(handler)), server_(new QTcpServer(this)) {
    connect(server_, &QTcpServer::newConnection, this, &FakeHttpServer::accept);
}

FakeHttpServer::~FakeHttpServer() {
    // Stalled clients see the connection close when the server goes away.
    for (QTcpSocket* socket : server_->findChildren<QTcpSocket*>()) socket->abort();
}

bool FakeHttpServer::listen(quint16 port) { return server_->listen(QHostAddress::LocalHost, port); }

quint16 FakeHttpServer::port() const { return server_->serverPort(); }

int FakeHttpServer::stalledConnections() const {
    int count = 0;
    for (QTcpSocket* socket : server_->findChildren<QTcpSocket*>())
        if (socket->property(stalledProperty).toBool() && socket->state() == QAbstractSocket::ConnectedState) ++count;
    return count;
}

int FakeHttpServer::openConnections() const {
    int count = 0;
    for (QTcpSocket* socket : server_->findChildren<QTcpSocket*>())
        if (socket->state() != QAbstractSocket::UnconnectedState) ++count;
    return count;
}

int FakeHttpServer::releaseHeld(int count) {
    int sent = 0;
    // A negative count means all; with three held and count 2 the two oldest go out.
    const qsizetype taken = count < 0 ? held_.size() : qMin<qsizetype>(count, held_.size());
    const auto released = held_.mid(0, taken);
    // Removed before responding, so held_ is not changed while the copy is iterated.
    held_.remove(0, taken);
    for (const auto& [socket, response] : released) {
        // A client that hung up, or whose socket was deleted (null QPointer), loses its answer,
        // which is neither counted nor kept.
        if (!socket || socket->state() != QAbstractSocket::ConnectedState) continue;
        respond(socket, response);
        ++sent;
    }
    return sent;
}

void FakeHttpServer::accept() {
    // Drains every pending connection, since one newConnection signal can stand for several.
    while (QTcpSocket* socket = server_->nextPendingConnection()) {
        // Reparented to server_ so the destructor and the counters find every connection through
        // findChildren.
        socket->setParent(server_);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readFrom(socket); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // Data that arrived before readyRead was connected is read at once.
        if (socket->bytesAvailable() > 0) readFrom(socket);
    }
}

void FakeHttpServer::readFrom(QTcpSocket* socket) {
    if (socket->property(stalledProperty).toBool()) {
        socket->readAll();  // a stalled request never gets an answer
        return;
    }
    // The partial buffer lives on the socket, so each connection keeps its own.
    QByteArray buffer = socket->property(bufferProperty).toByteArray() + socket->readAll();
    HttpRequest request;
    switch (parse(buffer, request)) {
    case Parse::incomplete:
        socket->setProperty(bufferProperty, buffer);
        return;
    case Parse::malformed:
        socket->setProperty(bufferProperty, QByteArray());
        respond(socket, HttpResponse::text(400, "malformed request"));
        return;
    case Parse::complete:
        socket->setProperty(bufferProperty, QByteArray());
        respond(socket, handler_(request));
        return;
    }
}

void FakeHttpServer::respond(QTcpSocket* socket, const HttpResponse& response) {
    switch (response.fate) {
    case HttpResponse::Fate::stall:
        socket->setProperty(stalledProperty, true);
        return;
    case HttpResponse::Fate::drop:
        socket->abort();
        socket->deleteLater();
        return;
    case HttpResponse::Fate::close:
        socket->disconnectFromHost();
        return;
    case HttpResponse::Fate::raw:
        socket->write(response.body);
        socket->disconnectFromHost();
        return;
    case HttpResponse::Fate::hold: {
        HttpResponse answer = response;
        // Stored as a plain answer so releaseHeld sends it down the normal path instead of holding
        // it again.
        answer.fate = HttpResponse::Fate::answer;
        held_.append({QPointer<QTcpSocket>(socket), answer});
        return;
    }
    case HttpResponse::Fate::endless:
        streamEndless(socket, response);
        return;
    case HttpResponse::Fate::trickle:
        trickle(socket, response);
        return;
    case HttpResponse::Fate::answer:
        break;
    }
    QByteArray out = headLines(response);
    // disconnectFromHost after the write lets the queued bytes go out before the orderly close.
    out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    out += response.body;
    socket->write(out);
    socket->disconnectFromHost();
}

}  // namespace fakes
