#pragma once

#include "platform/network/BoundedRead.h"

#include <QByteArray>
#include <QNetworkProxy>
#include <QObject>
#include <QString>
#include <QtGlobal>
#include <chrono>
#include <deque>

class QNetworkAccessManager;
class QNetworkRequest;
class QTcpServer;

namespace platform::network {

// What one connection may carry in answer to one request: the largest answer
// the clients read, with room for its head, its framing and its TLS records.
inline constexpr qint64 connectionLimit = answerLimit + (qint64(1) << 20);

// A SOCKS5 relay on the loopback interface that the agent's HTTP clients
// reach every host through, so that a bound holds on the bytes a connection
// delivers whatever Qt's HTTP thread does with them. Qt 6.4 keeps an answer's
// head in memory until it ends, without limit and without a signal on the
// way, and on a plain connection it reads the socket directly in a loop that
// only ends when the socket runs dry: a server writing a head without end
// grows the memory for as long as it writes and holds the thread, so no abort
// reaches it. Behind a proxy Qt reads a buffered socket in bounded steps, and
// the relay cuts a connection once the server has sent connectionLimit bytes
// since the client last wrote (the answer to the last request, head and
// body). It reads from the server only as fast as the client takes what it
// relayed, so it holds little itself. It speaks only SOCKS5 with a user name
// and a password made at random for this process; the tunnels themselves are
// TLS end to end where the URL says https.
class BoundedRelay final : public QObject {
    Q_OBJECT
public:
    // The relay of the running application, made on first use and ended with
    // it. Main thread.
    static BoundedRelay& instance();
    ~BoundedRelay() override;

    using Time = std::chrono::steady_clock::time_point;

    // The proxy that reaches any host through this relay.
    QNetworkProxy proxy() const;
    // Whether a connection to `host` and `port` was cut at connectionLimit in
    // answer to a request sent at `since` or later: so the transfer that sent
    // it, and not one before it on the same connection, went past the bound.
    bool cutSince(const QString& host, quint16 port, Time since) const;
    // Tunnels open now.
    int tunnels() const;

    static constexpr int maximumTunnels = 64;

private:
    struct Cut {
        QString key;
        Time requestSent;
    };

    explicit BoundedRelay(QObject* parent);
    void accept();
    void cut(const QString& key, Time requestSent);

    QTcpServer* server_;
    QString user_;
    QString password_;
    std::deque<Cut> cuts_;  // the latest, at most maximumTunnels
    int tunnels_ = 0;

    friend class Tunnel;
};

// Sends every later request of `manager` through the relay (unless the
// desktop's proxy settings name a proxy for its address), and `request`
// over HTTP/1.1: one answer per connection at a time, which the relay's count
// follows (HTTP/2 would interleave answers and acknowledge as it reads), and
// asks for the answer without a content encoding.
void boundConnections(QNetworkAccessManager& manager, QNetworkRequest& request);

}  // namespace platform::network
