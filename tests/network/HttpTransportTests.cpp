// The agent's one HTTP transport, against servers in this process that keep
// their connections: what it sends again and what never, where an answer's
// head stops being read, how an owner's end and a deadline leave nothing
// behind, and which redirects a GET follows.
#include "platform/network/HttpTransport.h"
#include "tests/fakes/legacy-soap/TlsFrontend.h"
#include "tests/fakes/signing-service/FakeHttpServer.h"
#include "tests/support/TaskOutcome.h"
#include "tests/support/TestSupport.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <deque>
#include <gtest/gtest.h>
#include <memory>

namespace {

using namespace std::chrono_literals;
using platform::network::Answer;
using platform::network::Deadlines;
using platform::network::Request;
using Ending = Answer::Ending;
using testsupport::spinUntil;

// An HTTP/1.1 server on 127.0.0.1 that keeps each connection and answers the
// requests on it in turn with the next step of its script: bytes (the
// connection stays open unless the step closes it), or a close without a word
// once the request has been read whole. It counts the connections the client
// closed.
class KeptServer {
public:
    struct Step {
        QByteArray bytes;
        bool close = false;
    };

    KeptServer() {
        QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                ++connections;
                auto buffer = std::make_shared<QByteArray>();
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
                    *buffer += socket->readAll();
                    serve(socket, *buffer);
                });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, socket] {
                    if (!socket->property(closedHere).toBool()) ++closedByClient;
                    socket->deleteLater();
                });
            }
        });
        server_.listen(QHostAddress::LocalHost);
    }

    QUrl url(const QString& path) const { return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(server_.serverPort()).arg(path)); }
    void then(Step step) { script_.push_back(std::move(step)); }

    QList<QByteArray> requests;  // "METHOD path body" of each request read whole
    int connections = 0;
    int closedByClient = 0;

private:
    void serve(QTcpSocket* socket, QByteArray& buffer) {
        for (qsizetype end; (end = buffer.indexOf("\r\n\r\n")) >= 0;) {
            const QByteArray head = buffer.first(end);
            qsizetype length = 0;
            for (const QByteArray& line : head.split('\n'))
                if (line.toLower().startsWith("content-length:")) length = line.mid(15).trimmed().toLongLong();
            if (buffer.size() < end + 4 + length) return;
            const QList<QByteArray> words = head.split(' ');
            requests << words.value(0) + ' ' + words.value(1) + ' ' + buffer.mid(end + 4, length);
            buffer.remove(0, end + 4 + length);
            const Step step = script_.empty() ? Step{"HTTP/1.1 500 Unscripted\r\nContent-Length: 0\r\n\r\n", true}
                                              : script_.front();
            if (!script_.empty()) script_.pop_front();
            socket->write(step.bytes);
            if (step.close) {
                socket->setProperty(closedHere, true);
                return socket->disconnectFromHost();
            }
        }
    }

    static constexpr const char* closedHere = "closedByTheServer";
    QTcpServer server_;
    std::deque<Step> script_;
};

QByteArray ok(const QByteArray& body, const QByteArray& headers = {}) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n" + headers + "\r\n" + body;
}

Request post(const QUrl& url, const QByteArray& body) { return Request{url, {{"Content-Type", "text/plain"}}, body}; }
Request get(const QUrl& url) { return Request{url, {}, std::nullopt}; }

constexpr Deadlines patient{20s, 60s, 20s};

Answer exchanged(const Request& request, Deadlines deadlines = patient) {
    const auto outcome = testsupport::finish(platform::network::exchange(request, deadlines), 30s);
    EXPECT_TRUE(outcome.done) << "the exchange did not end";
    return outcome.value.value_or(Answer{});
}

// The transport holds nothing once its exchanges have ended: no transfer, and
// no socket it watches (a kept connection waits unwatched).
void expectNothingUnderWay() {
    EXPECT_TRUE(spinUntil([] { return platform::network::transfersUnderWay() == 0; }));
    EXPECT_EQ(platform::network::socketsWatched(), 0);
}

TEST(KeptConnection, ASecondPostIsSentOnItAndAnswered) {
    KeptServer server;
    server.then({ok("one")});
    server.then({ok("two")});

    EXPECT_EQ(exchanged(post(server.url("/a"), "1")).body, "one");
    const Answer second = exchanged(post(server.url("/b"), "2"));

    EXPECT_EQ(second.ending, Ending::answered);
    EXPECT_EQ(second.body, "two");
    EXPECT_EQ(server.connections, 1);
    EXPECT_EQ(server.requests, (QList<QByteArray>{"POST /a 1", "POST /b 2"}));
    expectNothingUnderWay();
}

// The service read the request whole on a connection kept from an earlier
// answer, then closed it without a word: it may have acted on it. libcurl
// would send it again on a new connection; the transport does not.
TEST(KeptConnection, APostWhoseConnectionClosesUnansweredIsNotSentAgain) {
    KeptServer server;
    server.then({ok("one")});
    server.then({{}, true});

    ASSERT_EQ(exchanged(post(server.url("/a"), "1")).ending, Ending::answered);
    const Answer second = exchanged(post(server.url("/sign"), "2"));

    EXPECT_EQ(second.ending, Ending::failed);
    EXPECT_EQ(second.error, QNetworkReply::ContentReSendError);
    EXPECT_EQ(server.requests, (QList<QByteArray>{"POST /a 1", "POST /sign 2"}));
    expectNothingUnderWay();
}

// A server that closes a kept connection while it is idle: the next request
// goes on a new one, once, and is answered.
TEST(KeptConnection, ClosedWhileIdleTheNextPostGoesOnANewOne) {
    KeptServer server;
    server.then({ok("one"), true});
    server.then({ok("two")});

    ASSERT_EQ(exchanged(post(server.url("/a"), "1")).ending, Ending::answered);
    ASSERT_TRUE(spinUntil([&] { return server.connections == 1; }));
    const Answer second = exchanged(post(server.url("/b"), "2"));

    EXPECT_EQ(second.ending, Ending::answered) << second.errorText.toStdString();
    EXPECT_EQ(second.body, "two");
    EXPECT_EQ(server.requests, (QList<QByteArray>{"POST /a 1", "POST /b 2"}));
    EXPECT_EQ(server.connections, 2);
}

// Where the head stops being read: a line, and all lines together, each
// taken up to its limit and refused one byte past it.
struct HeadCase {
    const char* name;
    QByteArray answer;
    Ending ending;
};

void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.name; }

QByteArray padLine(qint64 size) { return "X-Pad: " + QByteArray(size - 9, 'p') + "\r\n"; }

// A status line, a Content-Length, `lines` and the blank line, then "ok".
QByteArray answerWithHeaders(const QByteArray& lines) { return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n" + lines + "\r\nok"; }

// A head of `size` bytes in all, in lines of at most 1000.
QByteArray answerWithHead(qint64 size) {
    QByteArray lines;
    for (qint64 left = size - answerWithHeaders({}).size() + 2; left > 0;) {
        // The last line keeps room for its name.
        const qint64 line = left > 1000 + 10 ? 1000 : left;
        lines += padLine(line);
        left -= line;
    }
    return answerWithHeaders(lines);
}

class HeadLimit : public ::testing::TestWithParam<HeadCase> {};

TEST_P(HeadLimit, EndsTheTransferOneBytePast) {
    KeptServer server;
    server.then({GetParam().answer});  // the connection stays open

    const Answer answer = exchanged(get(server.url("/head")));

    EXPECT_EQ(answer.ending, GetParam().ending) << answer.errorText.toStdString();
    if (GetParam().ending == Ending::answered) {
        EXPECT_EQ(answer.body, "ok");
    } else {
        // Read in part, it cannot carry another request.
        EXPECT_TRUE(spinUntil([&] { return server.closedByClient == 1; })) << "the connection was kept";
    }
    expectNothingUnderWay();
}

using platform::network::headLimit;
using platform::network::headLineLimit;

INSTANTIATE_TEST_SUITE_P(
    Heads, HeadLimit,
    ::testing::Values(HeadCase{"LineAtTheLimit", answerWithHeaders(padLine(headLineLimit)), Ending::answered},
                      HeadCase{"LinePastTheLimit", answerWithHeaders(padLine(headLineLimit + 1)), Ending::tooLarge},
                      HeadCase{"HeadAtTheLimit", answerWithHead(headLimit), Ending::answered},
                      HeadCase{"HeadPastTheLimit", answerWithHead(headLimit + 1), Ending::tooLarge}),
    [](const auto& info) { return std::string(info.param.name); });

// The owner's end ends the transfer at once and closes its connection.
TEST(Owner, ItsEndEndsTheTransferAtOnce) {
    KeptServer server;
    server.then({"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nfive."});  // and then nothing
    auto owner = std::make_unique<QObject>();
    const auto outcome = testsupport::watch(platform::network::exchange(post(server.url("/sms"), "1"), patient,
                                                                        platform::Clock::system(), owner.get()));
    ASSERT_TRUE(spinUntil([&] { return !server.requests.isEmpty(); }));

    owner.reset();

    ASSERT_TRUE(outcome->done) << "the transfer waited on";
    EXPECT_EQ(outcome->value->ending, Ending::failed);
    EXPECT_EQ(outcome->value->error, QNetworkReply::OperationCanceledError);
    EXPECT_TRUE(spinUntil([&] { return server.closedByClient == 1; })) << "the half-read connection was kept";
    expectNothingUnderWay();
}

// Holds what each wait's action holds, and has the system's clock wait.
class WatchedClock final : public platform::Clock {
public:
    QDateTime now() const override { return platform::Clock::system().now(); }
    std::chrono::steady_clock::time_point monotonic() const override { return platform::Clock::system().monotonic(); }
    QCoro::Task<> sleep(std::chrono::milliseconds duration) override { return platform::Clock::system().sleep(duration); }
    void sleepBlocking(std::chrono::milliseconds duration) override { platform::Clock::system().sleepBlocking(duration); }
    void singleShot(std::chrono::milliseconds duration, const QObject* context, std::function<void()> action) override {
        platform::Clock::system().singleShot(duration, context, [held = held, action = std::move(action)] { action(); });
    }

    const std::shared_ptr<int> held = std::make_shared<int>(0);
};

// An exchange that ended leaves none of its deadlines waiting, nor what they
// hold, for the minutes they were set to: a signature makes several.
TEST(Deadline, NoneIsLeftBehindByAnExchangeThatEnded) {
    KeptServer server;
    server.then({ok("whole")});
    WatchedClock clock;

    const auto outcome = testsupport::finish(platform::network::exchange(post(server.url("/list"), "{}"),
                                                                          Deadlines{5min, 5min, 5min}, clock));

    ASSERT_TRUE(outcome.done);
    EXPECT_EQ(outcome.value->body, "whole");
    EXPECT_EQ(clock.held.use_count(), 1) << "a deadline of the exchange still waits";
}

// The head's deadline: a server that reads the request and says nothing.
TEST(Deadline, AHeadThatDoesNotComeEndsTheExchangeAndItsConnection) {
    KeptServer server;
    server.then({"HTTP/1.1 200 OK\r\n"});  // and then nothing

    const Answer answer = exchanged(post(server.url("/slow"), "1"), Deadlines{300ms, 60s, 60s});

    EXPECT_EQ(answer.ending, Ending::timedOut);
    EXPECT_TRUE(spinUntil([&] { return server.closedByClient == 1; })) << "the half-read connection was kept";
    expectNothingUnderWay();
}

// Which redirects a GET follows (a POST's are the clients' tests).
struct GetRedirectCase {
    const char* name;
    std::function<QByteArray(const QUrl& self, const QUrl& plain)> location;
    Ending ending;
    QNetworkReply::NetworkError error;
    QString text;
    int requests;  // that reach the HTTPS server
};

void PrintTo(const GetRedirectCase& c, std::ostream* os) { *os << c.name; }

class GetRedirect : public ::testing::TestWithParam<GetRedirectCase> {};

TEST_P(GetRedirect, IsFollowedUnlessLessSafeOrALoop) {
    const GetRedirectCase& c = GetParam();
    fakes::FakeHttpServer plain([](const fakes::HttpRequest&) { return fakes::HttpResponse::text(200, "plain"); });
    ASSERT_TRUE(plain.listen());
    int reached = 0;
    QUrl self;
    fakes::FakeHttpServer backend([&](const fakes::HttpRequest& request) {
        ++reached;
        if (request.path == QLatin1String("/there")) return fakes::HttpResponse::text(200, "there");
        return fakes::HttpResponse::redirect(302, c.location(self, QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(plain.port()))));
    });
    ASSERT_TRUE(backend.listen());
    fakes::TlsFrontend tls;
    ASSERT_TRUE(tls.listen(backend.port()));
    const fakes::ScopedTrust trust(tls.authorityCertificate());
    self = QUrl(QStringLiteral("https://127.0.0.1:%1/feed.xml").arg(tls.port()));

    const Answer answer = exchanged(get(self));

    EXPECT_EQ(answer.ending, c.ending);
    EXPECT_EQ(answer.error, c.error);
    EXPECT_EQ(answer.errorText, c.text);
    if (c.ending == Ending::answered) {
        EXPECT_EQ(answer.body, "there");
    }
    EXPECT_EQ(reached, c.requests);
}

INSTANTIATE_TEST_SUITE_P(
    Locations, GetRedirect,
    ::testing::Values(
        GetRedirectCase{"Followed", [](const QUrl&, const QUrl&) { return QByteArray("/there"); }, Ending::answered,
                        QNetworkReply::NoError, {}, 2},
        GetRedirectCase{"ToPlainHttp", [](const QUrl&, const QUrl& plain) { return plain.toEncoded(); }, Ending::failed,
                        QNetworkReply::InsecureRedirectError, "Insecure redirect", 1},
        GetRedirectCase{"ToItself", [](const QUrl& self, const QUrl&) { return self.toEncoded(); }, Ending::failed,
                        QNetworkReply::TooManyRedirectsError, "Too many redirects", 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
