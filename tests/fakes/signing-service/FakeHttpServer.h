#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QUrlQuery>
#include <chrono>
#include <functional>
#include <memory>

class QTcpServer;
class QTcpSocket;

namespace fakes {

struct HttpRequest {
    QByteArray method;
    QString path;        // decoded path, without the query
    QByteArray target;   // the request target as sent
    QUrlQuery query;
    QList<QPair<QByteArray, QByteArray>> headers;  // names in lower case
    QByteArray body;

    QByteArray header(const QByteArray& name) const;
};

// How an endless or trickled answer went.
struct EndlessTally {
    int answers = 0;            // such answers begun
    qint64 sent = 0;            // bytes the kernel took off the server
    bool clientHungUp = false;  // the client closed before the server stopped at its cap
    bool done = false;          // the connection has ended
};

// What the server does with one request: answer it, keep the connection open
// without a word (the client's time-out fires first), reset it or close it
// unanswered, send bytes that are not HTTP, hold the answer back until the
// test releases it (an answer still in transit), stream an answer that never
// ends, or send an answer a byte at a time.
struct HttpResponse {
    enum class Fate { answer, stall, drop, close, raw, hold, endless, trickle };
    // How an endless body is framed: no length (it ends when the connection
    // closes), chunks, or a Content-Length of `declaredHuge`.
    enum class Framing { untilClose, chunked, declared };

    Fate fate = Fate::answer;
    int status = 200;
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;
    std::shared_ptr<EndlessTally> tally;  // of an endless or trickled answer
    Framing framing = Framing::untilClose;  // of an endless answer
    std::chrono::milliseconds interval{0};  // between two bytes of a trickle

    static HttpResponse json(int status, const QByteArray& body);
    static HttpResponse text(int status, const QByteArray& body, const QByteArray& contentType = "text/plain");
    static HttpResponse redirect(int status, const QByteArray& location);
    static HttpResponse stall();
    static HttpResponse drop();  // a reset
    static HttpResponse close();  // an orderly close without a word
    // `bytes` as they are in place of an answer, then an orderly close.
    static HttpResponse raw(const QByteArray& bytes);

    // A 200 with no length whose body is `start`, then spaces as fast as the
    // client takes them; the server closes once `endlessCap` bytes are out,
    // far more than any client should read. `tally` records how it went.
    static constexpr qint64 endlessCap = qint64(256) << 20;
    static HttpResponse endless(const QByteArray& contentType, const QByteArray& start,
                                std::shared_ptr<EndlessTally> tally);
    // The same answer framed as `framing` says: as it is, in chunks of 64 KiB
    // as long as the client takes them, or declaring `declaredHuge` bytes and
    // sending them (up to endlessCap) as fast as the client takes them.
    static constexpr qint64 declaredHuge = qint64(100) << 20;
    static HttpResponse oversized(Framing framing, const QByteArray& contentType, const QByteArray& start,
                                  std::shared_ptr<EndlessTally> tally);
    // Each framing in turn, for tables.
    static constexpr Framing framings[] = {Framing::untilClose, Framing::chunked, Framing::declared};
    static const char* name(Framing framing);
    // `answer`'s status line and headers at once, then its body one byte every
    // `interval`, then an orderly close.
    static HttpResponse trickle(HttpResponse answer, std::chrono::milliseconds interval,
                                std::shared_ptr<EndlessTally> tally);
};

// A deliberately small HTTP/1.1 server on 127.0.0.1: one request per connection
// (every answer closes it), Content-Length bodies only. Small enough that a test
// can make any endpoint stall, drop or answer garbage.
class FakeHttpServer : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<HttpResponse(const HttpRequest&)>;

    explicit FakeHttpServer(Handler handler, QObject* parent = nullptr);
    ~FakeHttpServer() override;

    // Port 0 picks a free one.
    bool listen(quint16 port = 0);
    quint16 port() const;
    // Connections held open by a stall.
    int stalledConnections() const;
    // Connections not yet over, whatever their answer: none once every client
    // has hung up or read its answer to the end.
    int openConnections() const;
    // Sends the oldest `count` held answers (all when negative) to clients still
    // connected; how many went out.
    int releaseHeld(int count = -1);

private:
    void accept();
    void readFrom(QTcpSocket* socket);
    void respond(QTcpSocket* socket, const HttpResponse& response);

    Handler handler_;
    QTcpServer* server_;
    QList<QPair<QPointer<QTcpSocket>, HttpResponse>> held_;
};

QByteArray reasonPhrase(int status);

}  // namespace fakes
