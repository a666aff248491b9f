// The relay every HTTP client of the agent goes through: only this process
// may use it, and a connection brings at most connectionLimit bytes in answer
// to each thing its client says.
#include "platform/network/BoundedRelay.h"
#include "tests/support/TestSupport.h"

#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtEndian>
#include <functional>
#include <gtest/gtest.h>
#include <memory>

namespace {

using platform::network::BoundedRelay;
using platform::network::connectionLimit;
using namespace std::chrono_literals;

// Each int is narrowed to one char, so values up to 255 fit.
QByteArray bytes(std::initializer_list<int> values) {
    QByteArray out;
    for (const int value : values) out.append(char(value));
    return out;
}

// Each length is a single byte taken from the QString size, and the text is sent as Latin-1.
QByteArray passwordMessage(const QString& user, const QString& password) {
    return bytes({1, int(user.size())}) + user.toLatin1() + char(password.size()) + password.toLatin1();
}

QByteArray requestMessage(int command, quint16 port) {
    QByteArray message = bytes({5, command, 0, 1, 127, 0, 0, 1});
    message.append(char(port >> 8)).append(char(port & 0xFF));
    return message;
}

// A server on 127.0.0.1 that answers each connection with `first` bytes, and
// with `second` more once the client has said anything.
class AnsweringServer {
public:
    // connections counts every accepted socket, so a test can show the relay never reached this
    // server. The first reply goes out on accept, and the second after every read that brings
    // data.
    AnsweringServer(qint64 first, qint64 second) {
        QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this, first, second] {
            // The loop drains all pending connections, since one newConnection signal can stand
            // for several.
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                ++connections;
                socket->write(QByteArray(first, 'a'));
                // With the socket as context, this handler is dropped when the socket is
                // destroyed.
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, second] {
                    socket->readAll();
                    if (second > 0) socket->write(QByteArray(second, 'b'));
                });
            }
        });
        server_.listen(QHostAddress::LocalHost);
    }
    quint16 port() const { return server_.serverPort(); }

    int connections = 0;

private:
    QTcpServer server_;
};

// A client of the relay: reads what it is sent until `enough` or the end.
class RelayClient {
public:
    // The client connects straight to the host and port the relay's proxy reports. Everything read
    // is appended to received, and nothing is sent until say.
    RelayClient() {
        const QNetworkProxy proxy = BoundedRelay::instance().proxy();
        QObject::connect(&socket_, &QTcpSocket::readyRead, &socket_, [this] { received += socket_.readAll(); });
        socket_.connectToHost(proxy.hostName(), proxy.port());
    }
    void say(const QByteArray& message) { socket_.write(message); }
    // Returns true only once count bytes have arrived. A close or the 10 s limit ends the wait
    // early, and then the size alone decides.
    bool receive(qsizetype count) {
        return testsupport::spinUntil([&] { return received.size() >= count || closed(); }, 10s) &&
               received.size() >= count;
    }
    bool closed() const { return socket_.state() == QAbstractSocket::UnconnectedState; }
    bool waitClosed() { return testsupport::spinUntil([&] { return closed(); }, 10s); }

    QByteArray received;

private:
    QTcpSocket socket_;
};

// One wrong handshake: what the client says, and the exact bytes the relay must send before it
// hangs up.
struct RefusalCase {
    const char* name;
    std::function<void(RelayClient&, quint16 target)> speak;
    QByteArray answer;  // all the relay says before it hangs up
};

// Lets gtest print a case by its name instead of dumping its function and bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RelayRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RelayRefusal, HangsUpWithoutReachingTheHost) {
    // The target answers 16 bytes at once. Besides connections staying 0, an exact match on
    // received proves none of those bytes came through.
    AnsweringServer target(16, 0);
    RelayClient client;

    GetParam().speak(client, target.port());

    ASSERT_TRUE(client.waitClosed()) << "the relay kept the connection";
    EXPECT_EQ(client.received, GetParam().answer);
    EXPECT_EQ(target.connections, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Handshakes, RelayRefusal,
    ::testing::Values(
        RefusalCase{"NoPasswordOffered",
                    [](RelayClient& client, quint16 port) {
                        client.say(bytes({5, 1, 0}));
                        client.say(requestMessage(1, port));
                    },
                    bytes({5, 0xFF})},
        RefusalCase{"WrongPassword",
                    [](RelayClient& client, quint16 port) {
                        // Uses the relay's real user name with a wrong password, so the refusal
                        // can only come from the password.
                        client.say(bytes({5, 1, 2}));
                        client.say(passwordMessage(BoundedRelay::instance().proxy().user(), QStringLiteral("guessed")));
                        client.say(requestMessage(1, port));
                    },
                    bytes({5, 2, 1, 1})},
        RefusalCase{"BindInsteadOfConnect",
                    [](RelayClient& client, quint16 port) {
                        // Authenticates with the real credentials but sends command 2 where the
                        // other cases send 1.
                        const QNetworkProxy proxy = BoundedRelay::instance().proxy();
                        client.say(bytes({5, 1, 2}) + passwordMessage(proxy.user(), proxy.password()));
                        client.say(requestMessage(2, port));
                    },
                    bytes({5, 2, 1, 0, 5, 7, 0, 1, 0, 0, 0, 0, 0, 0})}),
    [](const auto& info) { return std::string(info.param.name); });

// What the target sends on each side of the client's one message, and whether the relay must cut
// the connection.
struct BoundCase {
    const char* name;
    qint64 first;   // sent when the tunnel opens
    qint64 second;  // sent once the client has spoken
    bool cut;
};

void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }

class RelayBound : public ::testing::TestWithParam<BoundCase> {};

TEST_P(RelayBound, CutsAConnectionPastTheLimitSinceItsClientLastSpoke) {
    const BoundCase& c = GetParam();
    AnsweringServer target(c.first, c.second);
    const QNetworkProxy proxy = BoundedRelay::instance().proxy();
    // Taken before connecting, so cutSince counts only cuts that happened during this case.
    const auto since = std::chrono::steady_clock::now();
    RelayClient client;
    // The greeting, the credentials and the connect request go out in one write, so the relay must
    // handle them arriving together.
    client.say(bytes({5, 1, 2}) + passwordMessage(proxy.user(), proxy.password()) + requestMessage(1, target.port()));
    // The 14 bytes the relay must send before any target data flows through the tunnel.
    const QByteArray opened = bytes({5, 2, 1, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0});
    ASSERT_TRUE(client.receive(opened.size()));
    ASSERT_TRUE(client.received.startsWith(opened));

    // The wait is capped at connectionLimit, because a connection that is cut delivers no more.
    // With a limit L, OneBytePast waits for 14 + L bytes.
    const bool firstCame = client.receive(opened.size() + std::min(c.first, connectionLimit));
    // The client speaks only after the whole first answer has arrived, so the relay's count
    // restarts. EachAnswerCountsAlone then gets L and L, 2L in all, and must stay open.
    if (c.second > 0) {
        ASSERT_TRUE(firstCame);
        client.say("next");
    }
    // The result is ignored. A cut case ends on the close, and the others end on the full count.
    client.receive(opened.size() + c.first + c.second);
    if (c.cut) {
        ASSERT_TRUE(client.waitClosed());
    }

    EXPECT_EQ(client.closed(), c.cut);
    // Only bytes that came through the tunnel, without the 14-byte opening.
    const qint64 relayed = client.received.size() - opened.size();
    if (c.cut) {
        EXPECT_LE(relayed, connectionLimit);
    } else {
        EXPECT_EQ(relayed, c.first + c.second);
    }
    EXPECT_EQ(BoundedRelay::instance().cutSince(QStringLiteral("127.0.0.1"), target.port(), since), c.cut);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, RelayBound,
    ::testing::Values(BoundCase{"UpToTheLimit", connectionLimit, 0, false},
                      BoundCase{"OneBytePast", connectionLimit + 1, 0, true},
                      BoundCase{"EachAnswerCountsAlone", connectionLimit, connectionLimit, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A user whose desktop names a proxy (https_proxy and the like, which Qt
// follows) reaches the service through it, as before the relay: the relay
// would go straight to a host only that proxy can reach.
TEST(RelayOrProxy, TheDesktopsProxyCarriesTheRequestsItNames) {
    // A plain TCP server playing an HTTP proxy. Once a full request head has arrived, it answers
    // 200 with the body ok.
    QTcpServer proxy;
    ASSERT_TRUE(proxy.listen(QHostAddress::LocalHost));
    QByteArray seen;
    QObject::connect(&proxy, &QTcpServer::newConnection, &proxy, [&] {
        QTcpSocket* socket = proxy.nextPendingConnection();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [&seen, socket] {
            seen += socket->readAll();
            // It waits for the blank line that ends the head, since a request can arrive in
            // pieces.
            if (seen.contains("\r\n\r\n")) socket->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        });
    });
    const QByteArray proxyUrl = "http://127.0.0.1:" + QByteArray::number(proxy.serverPort());
    // The variable is set only for the span of this request and then removed, so later tests do
    // not inherit it.
    qputenv("http_proxy", proxyUrl);
    QNetworkAccessManager manager;
    // A .invalid host never resolves, so an ok reply can only have come through the proxy.
    QNetworkRequest request(QUrl(QStringLiteral("http://service.korvalith-test.invalid/v2/info")));
    // The relay's setup is applied as for any agent client; the assertions check that the
    // desktop's proxy still carries the request.
    platform::network::boundConnections(manager, request);
    std::unique_ptr<QNetworkReply> reply(manager.get(request));
    const bool finished = testsupport::spinUntil([&] { return reply->isFinished(); }, 10s);
    qunsetenv("http_proxy");

    ASSERT_TRUE(finished);
    // An absolute URL in the request line shows the request was sent as to a proxy.
    EXPECT_TRUE(seen.startsWith("GET http://service.korvalith-test.invalid/v2/info HTTP/1.1\r\n")) << seen.toStdString();
    EXPECT_EQ(reply->error(), QNetworkReply::NoError) << reply->errorString().toStdString();
    EXPECT_EQ(reply->readAll(), QByteArray("ok"));
}

}  // namespace
