#include "platform/network/BoundedRelay.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkRequest>
#include <QPointer>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtEndian>
#include <algorithm>
#include <utility>

namespace platform::network {
namespace {

// What either side may have queued in the relay before it reads on.
constexpr qint64 inFlight = 64 * 1024;
// A client that has not asked for its tunnel by then is dropped, as is one
// that has not taken the refusal of its handshake.
constexpr std::chrono::seconds handshakeDeadline{5};
constexpr std::chrono::seconds refusalDeadline{1};
// Enough for the longest handshake message (a request naming a host of 255 bytes).
constexpr qsizetype handshakeLimit = 1024;

constexpr char version = 0x05;
constexpr char passwordMethod = 0x02;
constexpr char noMethod = char(0xFF);

enum Reply : char {
    succeeded = 0x00,
    generalFailure = 0x01,
    networkUnreachable = 0x03,
    hostUnreachable = 0x04,
    connectionRefused = 0x05,
    ttlExpired = 0x06,
    commandNotSupported = 0x07,
    addressTypeNotSupported = 0x08,
};

Reply replyFor(QAbstractSocket::SocketError error) {
    switch (error) {
    case QAbstractSocket::HostNotFoundError: return hostUnreachable;
    case QAbstractSocket::ConnectionRefusedError: return connectionRefused;
    case QAbstractSocket::NetworkError: return networkUnreachable;
    case QAbstractSocket::SocketTimeoutError: return ttlExpired;
    default: return generalFailure;
    }
}

QByteArray bytes(std::initializer_list<char> values) { return QByteArray(values.begin(), qsizetype(values.size())); }

QString keyOf(const QString& host, quint16 port) { return host.toLower() + u'|' + QString::number(port); }

// Compares without stopping at the first difference.
bool sameSecret(const QByteArray& given, const QByteArray& expected) {
    if (given.size() != expected.size()) return false;
    char difference = 0;
    for (qsizetype i = 0; i < given.size(); ++i) difference |= char(given[i] ^ expected[i]);
    return difference == 0;
}

}  // namespace

// One client connection: the SOCKS5 handshake, then the tunnel to the host it
// named, both ends closed together.
class Tunnel final : public QObject {
public:
    Tunnel(BoundedRelay& relay, QTcpSocket* client) : QObject(&relay), relay_(relay), client_(client) {
        ++relay_.tunnels_;
        client_->setParent(this);
        client_->setReadBufferSize(inFlight);
        connect(client_, &QTcpSocket::readyRead, this, &Tunnel::fromClient);
        connect(client_, &QTcpSocket::bytesWritten, this, &Tunnel::toClient);
        connect(client_, &QTcpSocket::disconnected, this, &Tunnel::end);
        connect(client_, &QTcpSocket::errorOccurred, this, &Tunnel::end);
        handshakeTimer_.setSingleShot(true);
        connect(&handshakeTimer_, &QTimer::timeout, this, &Tunnel::end);
        handshakeTimer_.start(handshakeDeadline);
        fromClient();
    }

    ~Tunnel() override { --relay_.tunnels_; }

private:
    enum class Stage { greeting, password, request, connecting, open, closing, ended };

    void fromClient() {
        if (stage_ == Stage::ended) return;
        if (stage_ == Stage::open) return forward();
        if (stage_ == Stage::connecting || stage_ == Stage::closing) return;
        handshake_ += client_->readAll();
        if (handshake_.size() > handshakeLimit) return end();
        while (stage_ < Stage::connecting && stage_ != Stage::ended && step()) {
        }
    }

    // One handshake message, when it has arrived whole: false when more must come first.
    bool step() {
        const auto byte = [this](qsizetype at) { return quint8(handshake_.at(at)); };
        switch (stage_) {
        case Stage::greeting: {
            if (handshake_.size() < 2) return false;
            const qsizetype length = 2 + byte(1);
            if (handshake_.size() < length) return false;
            const bool offered = handshake_.at(0) == version && handshake_.mid(2, byte(1)).contains(passwordMethod);
            handshake_.remove(0, length);
            client_->write(bytes({version, offered ? passwordMethod : noMethod}));
            if (!offered) return refuse();
            stage_ = Stage::password;
            return true;
        }
        case Stage::password: {
            if (handshake_.size() < 2) return false;
            const qsizetype userLength = byte(1);
            if (handshake_.size() < 3 + userLength) return false;
            const qsizetype passwordLength = byte(2 + userLength);
            const qsizetype length = 3 + userLength + passwordLength;
            if (handshake_.size() < length) return false;
            const bool known = handshake_.at(0) == 0x01 &&
                               sameSecret(handshake_.mid(2, userLength), relay_.user_.toUtf8()) &&
                               sameSecret(handshake_.mid(3 + userLength, passwordLength), relay_.password_.toUtf8());
            handshake_.remove(0, length);
            client_->write(bytes({0x01, known ? char(0x00) : char(0x01)}));
            if (!known) return refuse();
            stage_ = Stage::request;
            return true;
        }
        case Stage::request: {
            if (handshake_.size() < 5) return false;
            qsizetype addressEnd = 0;
            switch (handshake_.at(3)) {
            case 0x01: addressEnd = 4 + 4; break;
            case 0x03: addressEnd = 4 + 1 + byte(4); break;
            case 0x04: addressEnd = 4 + 16; break;
            default: return answer(addressTypeNotSupported);
            }
            if (handshake_.size() < addressEnd + 2) return false;
            if (handshake_.at(0) != version || handshake_.at(1) != 0x01) return answer(commandNotSupported);
            QString host;
            if (handshake_.at(3) == 0x01)
                host = QHostAddress(qFromBigEndian<quint32>(handshake_.constData() + 4)).toString();
            else if (handshake_.at(3) == 0x04)
                host = QHostAddress(reinterpret_cast<const quint8*>(handshake_.constData() + 4)).toString();
            else
                host = QString::fromLatin1(handshake_.mid(5, byte(4)));
            const quint16 port = qFromBigEndian<quint16>(handshake_.constData() + addressEnd);
            // A client speaks only once the tunnel is open: anything sent earlier is no SOCKS client.
            if (handshake_.size() != addressEnd + 2) return refuse();
            handshake_.clear();
            open(host, port);
            return false;
        }
        default: return false;
        }
    }

    void open(const QString& host, quint16 port) {
        stage_ = Stage::connecting;
        key_ = keyOf(host, port);
        server_ = new QTcpSocket(this);
        server_->setReadBufferSize(inFlight);
        connect(server_, &QTcpSocket::connected, this, [this] {
            handshakeTimer_.stop();
            stage_ = Stage::open;
            // The address bound is of no use to the client: zeros.
            client_->write(bytes({version, succeeded, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
            forward();
        });
        connect(server_, &QTcpSocket::readyRead, this, &Tunnel::toClient);
        connect(server_, &QTcpSocket::bytesWritten, this, &Tunnel::forward);
        connect(server_, &QTcpSocket::disconnected, this, &Tunnel::serverClosed);
        connect(server_, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
            if (stage_ == Stage::connecting) return void(answer(replyFor(error)));
            serverClosed();
        });
        // The client's own deadlines govern the connection from here.
        handshakeTimer_.stop();
        server_->connectToHost(host, port);
    }

    // The client's bytes to the server, as fast as the server takes them.
    void forward() {
        if (stage_ != Stage::open) return;
        const qint64 room = inFlight - server_->bytesToWrite();
        if (room <= 0 || client_->bytesAvailable() <= 0) return;
        server_->write(client_->read(room));
        // The client has spoken: what comes next answers a new request.
        answered_ = 0;
        requestSent_ = std::chrono::steady_clock::now();
    }

    // The server's bytes to the client, as fast as the client takes them,
    // up to the bound.
    void toClient() {
        if (stage_ != Stage::open && stage_ != Stage::closing) return;
        const qint64 room = inFlight - client_->bytesToWrite();
        if (room > 0 && server_->bytesAvailable() > 0) {
            const QByteArray bytes = server_->read(room);
            answered_ += bytes.size();
            if (answered_ > connectionLimit) {
                relay_.cut(key_, requestSent_);
                return end();
            }
            client_->write(bytes);
        }
        if (stage_ == Stage::closing && server_->bytesAvailable() == 0) {
            stage_ = Stage::ended;
            client_->disconnectFromHost();
        }
    }

    void serverClosed() {
        if (stage_ == Stage::connecting) return void(answer(generalFailure));
        if (stage_ != Stage::open) return;
        stage_ = Stage::closing;
        toClient();
    }

    // The handshake's last word, then the end.
    bool answer(Reply reply) {
        client_->write(bytes({version, reply, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
        return refuse();
    }

    bool refuse() {
        stage_ = Stage::ended;
        if (server_) server_->abort();
        client_->disconnectFromHost();
        handshakeTimer_.start(refusalDeadline);
        return false;
    }

    void end() {
        if (deleting_) return;
        deleting_ = true;
        stage_ = Stage::ended;
        handshakeTimer_.stop();
        if (server_) server_->abort();
        client_->abort();
        deleteLater();
    }

    BoundedRelay& relay_;
    QTcpSocket* client_;
    QPointer<QTcpSocket> server_;
    QTimer handshakeTimer_;
    Stage stage_ = Stage::greeting;
    QByteArray handshake_;
    QString key_;
    qint64 answered_ = 0;
    // When the client last spoke: the request the bytes since answer.
    BoundedRelay::Time requestSent_ = std::chrono::steady_clock::now();
    bool deleting_ = false;
};

BoundedRelay::BoundedRelay(QObject* parent) : QObject(parent), server_(new QTcpServer(this)) {
    const quint64 user = QRandomGenerator::system()->generate64();
    const quint64 password[2] = {QRandomGenerator::system()->generate64(), QRandomGenerator::system()->generate64()};
    user_ = QString::number(user, 16);
    password_ = QString::number(password[0], 16) + QString::number(password[1], 16);
    connect(server_, &QTcpServer::pendingConnectionAvailable, this, &BoundedRelay::accept);
    server_->listen(QHostAddress::LocalHost);
}

BoundedRelay::~BoundedRelay() {
    // Before the count the tunnels keep goes.
    const QObjectList children = this->children();
    for (QObject* child : children)
        if (child != server_) delete child;
}

BoundedRelay& BoundedRelay::instance() {
    static QPointer<BoundedRelay> relay;
    if (!relay) relay = new BoundedRelay(QCoreApplication::instance());
    return *relay;
}

QNetworkProxy BoundedRelay::proxy() const {
    return QNetworkProxy(QNetworkProxy::Socks5Proxy, server_->serverAddress().toString(), server_->serverPort(), user_,
                         password_);
}

bool BoundedRelay::cutSince(const QString& host, quint16 port, Time since) const {
    const QString key = keyOf(host, port);
    return std::any_of(cuts_.begin(), cuts_.end(), [&](const Cut& cut) { return cut.key == key && cut.requestSent >= since; });
}

int BoundedRelay::tunnels() const { return tunnels_; }

void BoundedRelay::accept() {
    while (QTcpSocket* client = server_->nextPendingConnection()) {
        if (tunnels() >= maximumTunnels) {
            client->abort();
            client->deleteLater();
            continue;
        }
        new Tunnel(*this, client);
    }
}

void BoundedRelay::cut(const QString& key, Time requestSent) {
    cuts_.push_back(Cut{key, requestSent});
    if (cuts_.size() > size_t(maximumTunnels)) cuts_.pop_front();
}

namespace {

// The relay, unless the desktop's proxy settings (https_proxy and the like,
// which Qt follows by default) send the address through a proxy of their
// own: the user's network is reached as it must be, and that proxy carries
// the answer.
class RelayUnlessSystemProxy final : public QNetworkProxyFactory {
public:
    explicit RelayUnlessSystemProxy(QNetworkProxy relay) : relay_(std::move(relay)) {}
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override {
        QList<QNetworkProxy> system = systemProxyForQuery(query);
        if (!system.isEmpty() && system.first().type() != QNetworkProxy::NoProxy) return system;
        return {relay_};
    }

private:
    const QNetworkProxy relay_;
};

}  // namespace

void boundConnections(QNetworkAccessManager& manager, QNetworkRequest& request) {
    if (!dynamic_cast<RelayUnlessSystemProxy*>(manager.proxyFactory()))
        manager.setProxyFactory(new RelayUnlessSystemProxy(BoundedRelay::instance().proxy()));
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    // Answers of a few KiB gain nothing from compression, and Qt 6.4 inflates
    // a gzip body that arrives a few bytes at a time into a few bytes of garbage
    // without an error. Asking for identity ourselves turns Qt's decompression
    // off; readBounded() takes an answer in another encoding for a broken one.
    request.setRawHeader("Accept-Encoding", "identity");
}

}  // namespace platform::network
